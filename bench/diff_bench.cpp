// diffText on two 2000-line texts (the largest that is diffed) with changes
// spread throughout, beside a straightforward version that keeps the whole
// table of 32-bit lengths, so one run shows both the absolute cost (target:
// under 20 ms and under 10 MB of extra memory) and the ratio to the plain
// algorithm. Peak memory is measured by counting every allocation made
// during one call.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "tools/diff.h"

namespace {

using nimbrel::tools::diffText;

// Source-like lines; every 7th line of the new text is changed, every 50th
// removed and every 45th has a line inserted after it, so hunks run through
// the whole file and the table cannot be skipped by a common prefix.
void makeTexts(std::string* oldText, std::string* newText) {
  for (int k = 0; k < 2000; ++k) {
    const std::string line = "    value_" + std::to_string(k % 300) + " = compute(" +
                             std::to_string(k) + ", other_" + std::to_string(k % 17) + ");\n";
    *oldText += line;
  }
  int lines = 0;
  for (int k = 0; k < 2000 && lines < 2000; ++k) {
    const std::string line = "    value_" + std::to_string(k % 300) + " = compute(" +
                             std::to_string(k) + ", other_" + std::to_string(k % 17) + ");\n";
    if (k % 50 == 49) continue;
    *newText += k % 7 == 3 ? "    // changed " + std::to_string(k) + "\n" : line;
    ++lines;
    if (k % 45 == 44 && lines < 2000) {
      *newText += "    inserted();\n";
      ++lines;
    }
  }
}

// The algorithm as plainly described: the whole (n+1)·(m+1) table of lengths.
std::string plainDiffText(const std::string& path, const std::string& a, const std::string& b) {
  const auto oldLines = nimbrel::tools::splitLines(a);
  const auto newLines = nimbrel::tools::splitLines(b);
  const size_t n = oldLines.size(), m = newLines.size();
  std::vector<unsigned> t((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> unsigned& { return t[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) =
          oldLines[i] == newLines[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<nimbrel::tools::diffOp> script;
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (oldLines[i] == newLines[j]) {
      script.push_back({nimbrel::tools::diffKind::kEqual, oldLines[i++]});
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      script.push_back({nimbrel::tools::diffKind::kAdded, newLines[j++]});
    } else {
      script.push_back({nimbrel::tools::diffKind::kRemoved, oldLines[i++]});
    }
  }
  while (i < n) script.push_back({nimbrel::tools::diffKind::kRemoved, oldLines[i++]});
  while (j < m) script.push_back({nimbrel::tools::diffKind::kAdded, newLines[j++]});
  return nimbrel::tools::renderHunks(path, script, 3);
}

template <typename Fn>
void runDiff(benchmark::State& state, Fn fn) {
  std::string oldText, newText;
  makeTexts(&oldText, &newText);
  state.counters["old_lines"] = static_cast<double>(nimbrel::tools::splitLines(oldText).size());
  state.counters["new_lines"] = static_cast<double>(nimbrel::tools::splitLines(newText).size());
  long long peak = 0;
  for (auto _ : state) {
    const long long before = liveBytes.load();
    peakBytes = before;
    std::string out = fn("src/main.cpp", oldText, newText);
    benchmark::DoNotOptimize(out);
    peak = std::max(peak, peakBytes.load() - before);
  }
  state.counters["peak_extra_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

void BM_DiffText(benchmark::State& state) {
  std::string oldText, newText;
  makeTexts(&oldText, &newText);
  if (diffText("p", oldText, newText) != plainDiffText("p", oldText, newText)) {
    state.SkipWithError("diffText and the plain algorithm disagree");
    return;
  }
  runDiff(state, [](const std::string& p, const std::string& a, const std::string& b) {
    return diffText(p, a, b);
  });
}
BENCHMARK(BM_DiffText)->Unit(benchmark::kMillisecond);

void BM_PlainFullTable(benchmark::State& state) { runDiff(state, plainDiffText); }
BENCHMARK(BM_PlainFullTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
