#include "console/spinner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "base/utf8.h"
#include "locked_sink.h"

namespace nimbrel::console {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kErase = "\r\x1b[K";

std::string frame(std::string_view glyph, std::string_view stats) {
  return std::string(kErase) + " \x1b[38;5;215m" + std::string(glyph) +
         "\x1b[0m \x1b[38;5;215mThinking…\x1b[0m \x1b[2m(" + std::string(stats) + ")\x1b[0m";
}

// A clock that only moves when the test says so.
struct fakeClock {
  std::chrono::steady_clock::time_point now{};
  spinner::Clock fn() {
    return [this] { return now; };
  }
};

// Waits (generously) until the sink holds `count` occurrences of `what`.
bool waitFor(const lockedSink& sink, std::string_view what, size_t count) {
  for (int i = 0; i < 5000; ++i) {
    const std::string s = sink.Snapshot();
    size_t n = 0;
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
    if (n >= count) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(FmtDuration, WholeSecondsThenMinutesWithPaddedSeconds) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case kCases[] = {
      {0s, "0s"},     {999ms, "0s"},  {9s, "9s"},      {59999ms, "59s"},
      {60s, "1m00s"}, {65s, "1m05s"}, {125s, "2m05s"}, {3600s + 1s, "60m01s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(fmtDuration(c.d), c.want);
  }
}

TEST(Spinner, RenderShowsFrameWordAndDimStatistics) {
  std::ostringstream out;
  Writer w(out);
  fakeClock clock;
  spinner s(w, 1h, clock.fn());
  s.Start();
  s.AddToken();
  s.AddToken();
  s.AddToken();
  clock.now += 65s;
  s.render(4);
  clock.now -= 56s;  // 9 seconds after the start
  s.render(9);
  s.Stop();
  EXPECT_EQ(out.str(), frame("⠋", "0s · 0 tokens") + frame("⠼", "1m05s · 3 tokens") +
                           frame("⠏", "9s · 3 tokens") + std::string(kErase));
}

// On a narrow terminal the line never reaches the last column: a wrapped
// frame would leave a stale copy above the next one.
TEST(Spinner, FrameFitsTheWidth) {
  struct Case {
    int width;
    std::string want;  // the text after the glyph, without colours
  };
  const Case kCases[] = {
      {80, " Thinking… (0s · 0 tokens)"},  // fits whole
      {26, " Thinking…"},                  // the statistics go first
      {10, " Think…"},                     // then the word is cut
      {4, ""},                             // the glyph alone
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.width);
    std::ostringstream out;
    Writer w(out);
    fakeClock clock;
    spinner s(w, 1h, clock.fn(), [&c] { return c.width; });
    s.render(0);
    std::string text = out.str();
    // Strip the erase and the colours to see what the row holds.
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\x1b') {
        while (i < text.size() && text[i] != 'm' && text[i] != 'K') ++i;
        continue;
      }
      if (text[i] != '\r') plain += text[i];
    }
    EXPECT_EQ(plain, " ⠋" + c.want);
    EXPECT_LT(utf8::Width(plain), c.width);
  }
}

TEST(Spinner, StopWhenIdleWritesNothing) {
  std::ostringstream out;
  Writer w(out);
  spinner s(w);
  s.Stop();
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(out.str(), "");
}

TEST(Spinner, SecondStartKeepsTheRunningSpinnerAndItsCount) {
  std::ostringstream out;
  Writer w(out);
  fakeClock clock;
  spinner s(w, 1h, clock.fn());
  s.Start();
  s.AddToken();
  s.AddToken();
  const std::string afterFirst = out.str();
  clock.now += 5s;
  s.Start();
  // No new first frame, no reset: the running spinner is untouched.
  EXPECT_EQ(out.str(), afterFirst);
  EXPECT_EQ(s.Tokens(), 2);
  EXPECT_TRUE(s.Active());
  s.render(1);
  EXPECT_NE(out.str().find("(5s · 2 tokens)"), std::string::npos);
  s.Stop();
  EXPECT_FALSE(s.Active());
}

TEST(Spinner, CountOnIdleSpinnerIsResetByTheNextStart) {
  std::ostringstream out;
  Writer w(out);
  spinner s(w, 1h);
  s.AddToken();
  EXPECT_EQ(s.Tokens(), 1);
  s.Start();
  EXPECT_EQ(s.Tokens(), 0);
  s.Stop();
}

TEST(Spinner, AnimatesFramesInOrderAndDrawsNothingAfterTheErase) {
  lockedSink sink;
  Writer w(sink);
  spinner s(w, 1ms);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    s.Start();
    // The first frame at once, then at least a full cycle from the thread.
    ASSERT_TRUE(waitFor(sink, "⠋", static_cast<size_t>(2 * run + 2)));
    s.Stop();
    const std::string stopped = sink.Snapshot();
    ASSERT_TRUE(stopped.ends_with(kErase));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sink.Snapshot(), stopped);
  }
  // Within one run the frames follow the fixed order.
  const std::string all = sink.Snapshot();
  std::string order;
  size_t pos = 0;
  for (size_t at = all.find("\x1b[38;5;215m", pos); at != std::string::npos;
       at = all.find("\x1b[38;5;215m", pos)) {
    const size_t from = at + 11;
    const size_t end = all.find('\x1b', from);
    const std::string glyph = all.substr(from, end - from);
    if (glyph != "Thinking…") order += glyph;
    pos = end;
  }
  EXPECT_NE(order.find("⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏⠋"), std::string::npos) << order;
}

TEST(Spinner, CountsFromAnotherThreadWhileAnimating) {
  lockedSink sink;
  Writer w(sink);
  spinner s(w, 1ms);
  s.Start();
  for (int i = 0; i < 1000; ++i) {
    s.AddToken();
    if (i % 100 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(s.Tokens(), 1000);
  s.Stop();
  EXPECT_TRUE(sink.Snapshot().ends_with(kErase));
}

}  // namespace
}  // namespace nimbrel::console
