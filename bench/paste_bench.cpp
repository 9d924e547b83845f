// The cost of a large bracketed paste in the line editor: from the paste's
// first byte to the box drawn with the whole text in it, through the same
// path a terminal's bytes take (the buffered reader, the key decoder, the
// editor's key handling and drawing). The target for 100 KB is under 100 ms.
// Side by side in one run: pastes of 1 KB, 10 KB and 100 KB, in lines of
// about 80 characters with a tab now and then, like pasted code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ostream>
#include <streambuf>
#include <string>

#include "counting_buf.h"
#include "term/buffered_reader.h"
#include "term/editor.h"

namespace {

std::string makePaste(size_t size, bool lines) {
  std::string text;
  std::string line = "\tif (value > limit) return clamp(value, lower, upper); // keep it\n";
  if (!lines) line.back() = ' ';
  while (text.size() < size) text += line;
  text.resize(size);
  return "\x1b[200~" + text + "\x1b[201~";
}

void paste(benchmark::State& state, bool lines) {
  const std::string paste = makePaste(static_cast<size_t>(state.range(0)), lines);
  countingBuf sink;
  std::ostream out(&sink);
  for (auto _ : state) {
    // The reader ends after the paste, which ends the editing session with
    // the text in the box; the terminal's read size is the real one's.
    size_t next = 0;
    nimbrel::term::BufferedReader br([&](std::span<char> into) -> nimbrel::Result<size_t> {
      const size_t n = std::min(into.size(), paste.size() - next);
      std::copy_n(paste.data() + next, n, into.data());
      next += n;
      return n;
    });
    nimbrel::term::editor ed(br, out, "› ");
    ed.width = 98;  // a 100x30 terminal
    ed.height = 30;
    ed.box = true;
    auto text = ed.run();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["bytes_written"] =
      benchmark::Counter(static_cast<double>(sink.bytes), benchmark::Counter::kAvgIterations);
}

// Pasted code, in lines; and the same text as one long line, the form an
// editor that took a line break for Enter could be compared on.
void BM_Paste(benchmark::State& s) { paste(s, true); }
void BM_PasteOneLine(benchmark::State& s) { paste(s, false); }

BENCHMARK(BM_Paste)->Arg(1 << 10)->Arg(10 << 10)->Arg(100 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteOneLine)
    ->Arg(1 << 10)
    ->Arg(10 << 10)
    ->Arg(100 << 10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
