// The approval preview of a small write_file over a 1 GB file that is one
// long line: the tool's Preview and the console's PrintDiff of its result,
// beside the way it was done before (the file read up to the write limit,
// diffed whole, printed whole), so one run shows the absolute cost (target:
// under 64 MB of memory and under 1 s) and the ratio between the two. Peak
// memory is measured by counting every allocation made during one preview.
//
// The file is written once into a temporary directory (1 GB of disk for the
// length of the run) and removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/beneath_posix.h"
#include "base/context.h"
#include "console/console_ui.h"
#include "tools/diff.h"
#include "tools/file_tools.h"
#include "tools/workspace.h"

namespace {

using namespace nimbrel;

constexpr size_t kFileBytes = size_t{1} << 30;
constexpr const char* kArgs = R"({"path":"big.txt","content":"small\n"})";

// The temporary workspace with big.txt: 1 GB of one line, no line break.
struct bigFile {
  std::string dir;
  std::shared_ptr<const tools::Workspace> ws;

  bigFile() {
    char tmpl[] = "/tmp/nimbrel-preview-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream f(dir + "/big.txt", std::ios::binary);
    const std::string piece(size_t{1} << 20, 'x');
    for (size_t n = 0; n < kFileBytes; n += piece.size()) f.write(piece.data(), piece.size());
    ws = *tools::Workspace::New(dir);
  }
  ~bigFile() {
    ::unlink((dir + "/big.txt").c_str());
    ::rmdir(dir.c_str());
  }
};

bigFile& file() {
  static bigFile f;
  return f;
}

// The preview as it was: the file read up to the write limit, the whole
// edit script rendered and printed.
std::string previewBefore(const std::shared_ptr<const tools::Workspace>& ws) {
  const std::string old =
      ReadFileBeneath(ws->RootFd(), "big.txt", tools::kWriteLimit, "big.txt").value_or("");
  return tools::renderHunks(
      "big.txt", tools::lineDiff(tools::splitLines(old), tools::splitLines("small\n")), 3);
}

std::string previewNow(const std::shared_ptr<const tools::Workspace>& ws) {
  tools::WriteFile tool(ws);
  return tool.Preview(Context::Background(), kArgs).value_or("");
}

template <typename Fn>
void runPreview(benchmark::State& state, Fn preview) {
  bigFile& f = file();
  long long peak = 0;
  size_t shown = 0;
  for (auto _ : state) {
    const long long base = liveBytes.load();
    peakBytes = base;
    std::ofstream sink("/dev/null");
    const std::string text = preview(f.ws);
    console::PrintDiff(sink, text);
    shown = text.size();
    peak = std::max(peak, peakBytes.load() - base);
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["preview_bytes"] = static_cast<double>(shown);
}

void BM_PreviewBefore(benchmark::State& state) { runPreview(state, previewBefore); }
void BM_PreviewNow(benchmark::State& state) { runPreview(state, previewNow); }

BENCHMARK(BM_PreviewBefore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PreviewNow)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
