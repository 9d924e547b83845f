// The cost of one keystroke in the line editor with a 10,000-character
// buffer: the edit plus the full redraw it triggers (layout, the frame, the
// escape sequences, one write). The target is well under 1 ms per keystroke,
// so typing into a long pasted prompt never lags. Side by side in one run:
// framed and plain, ASCII and CJK text, and the layout alone, with a counter
// giving each keystroke's cost as a fraction of the 1 ms budget.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ostream>
#include <streambuf>
#include <string>

#include "counting_buf.h"
#include "term/editor.h"
#include "term/key_reader.h"

namespace {

using nimbrel::term::editor;
using nimbrel::term::Key;
using nimbrel::term::keyKind;

enum class text { kAscii, kCjk };

// 10,000 characters in lines of about 200, like a pasted log or diff.
std::u32string makeBuffer(text kind) {
  std::u32string buf;
  const std::u32string word = kind == text::kAscii ? U"lorem " : U"中文文字";
  while (buf.size() < 10000) {
    for (int i = 0; i < 200 / static_cast<int>(word.size()) && buf.size() < 10000; ++i) buf += word;
    if (buf.size() < 10000) buf += U'\n';
  }
  buf.resize(10000);
  return buf;
}

void keystroke(benchmark::State& state, bool framed, text kind, bool cursorAtEnd) {
  countingBuf sink;
  std::ostream out(&sink);
  nimbrel::term::StringByteReader none("");
  editor ed(none, out, "› ");
  ed.width = 78;  // an 80x24 terminal
  ed.height = 24;
  ed.box = framed;
  ed.frameStyle = "38;5;111";
  ed.buf = makeBuffer(kind);
  ed.pos = cursorAtEnd ? ed.buf.size() : ed.buf.size() / 2;
  ed.draw(true);
  // Two keystrokes per iteration, a character and Backspace, so the buffer
  // stays at 10,000 characters.
  for (auto _ : state) {
    ed.handleKey(Key{keyKind::kRune, U'x'});
    ed.handleKey(Key{keyKind::kBackspace});
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["bytes_per_key"] =
      benchmark::Counter(static_cast<double>(sink.bytes) / 2, benchmark::Counter::kAvgIterations);
  // Seconds per keystroke over the 1 ms budget: below 1 is within budget.
  state.counters["of_1ms_budget"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 2) * 1e-3,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_KeystrokeFramedAsciiEnd(benchmark::State& s) { keystroke(s, true, text::kAscii, true); }
void BM_KeystrokeFramedAsciiMiddle(benchmark::State& s) { keystroke(s, true, text::kAscii, false); }
void BM_KeystrokeFramedCjkEnd(benchmark::State& s) { keystroke(s, true, text::kCjk, true); }
void BM_KeystrokePlainAsciiEnd(benchmark::State& s) { keystroke(s, false, text::kAscii, true); }
void BM_KeystrokePlainCjkMiddle(benchmark::State& s) { keystroke(s, false, text::kCjk, false); }

// The layout alone, to show how much of a keystroke it takes.
void BM_LayoutOnly(benchmark::State& state) {
  countingBuf sink;
  std::ostream out(&sink);
  nimbrel::term::StringByteReader none("");
  editor ed(none, out, "› ");
  ed.width = 78;
  ed.box = true;
  ed.buf = makeBuffer(text::kAscii);
  ed.pos = ed.buf.size();
  for (auto _ : state) benchmark::DoNotOptimize(ed.layout());
}

BENCHMARK(BM_KeystrokeFramedAsciiEnd);
BENCHMARK(BM_KeystrokeFramedAsciiMiddle);
BENCHMARK(BM_KeystrokeFramedCjkEnd);
BENCHMARK(BM_KeystrokePlainAsciiEnd);
BENCHMARK(BM_KeystrokePlainCjkMiddle);
BENCHMARK(BM_LayoutOnly);

}  // namespace

BENCHMARK_MAIN();
