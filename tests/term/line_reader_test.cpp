#include "term/line_reader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "term/crlf_writer.h"
#include "term/fake_terminal.h"
#include "term/screen.h"

namespace nimbrel::term {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::Screen;
using ::testing::StartsWith;

// The output stream is written by the editing thread and, after a resize, by
// the watcher thread (both under the editor's mutex); the test reads it only
// through this lock-guarded buffer.
// (Recursive: stringbuf's xsputn calls overflow.)
class SyncBuf : public std::stringbuf {
 public:
  std::string Text() {
    std::lock_guard lock(mu_);
    return str();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  std::recursive_mutex mu_;
};

class Reader {
 public:
  explicit Reader(bool tty = true, int cols = 80) : out(&buf) {
    auto t = std::make_unique<FakeTerminal>(tty, cols);
    term = t.get();
    lr = std::make_unique<LineReader>(std::move(t), out);
  }
  std::string Output() { return buf.Text(); }
  size_t Count(std::string_view needle) {
    const std::string s = Output();
    size_t n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
  }

  SyncBuf buf;
  std::ostream out;
  FakeTerminal* term;
  std::unique_ptr<LineReader> lr;
};

// ---- The raw editor ----

TEST(ReadLine, TypedLinesAndTypeAhead) {
  struct Case {
    std::string name;
    std::string typed;
    std::vector<std::string> want;  // one per ReadLine, "<EOF>" for end of input
  };
  const Case kCases[] = {
      {"enter submits", "hello\r", {"hello", "<EOF>"}},
      {"ctrl+j inserts a new line", "hi\nthere\r", {"hi\nthere", "<EOF>"}},
      {"type-ahead survives between prompts", "one\rtwo\r", {"one", "two", "<EOF>"}},
      {"alt+enter breaks the line", "ab\x1b\rcd\r", {"ab\ncd", "<EOF>"}},
      {"shift+enter under the keyboard protocol", "ab\x1b[13;2ucd\x1b[13u", {"ab\ncd", "<EOF>"}},
      {"nothing is trimmed", "  x \x1b\r\r", {"  x \n", "<EOF>"}},
      {"enter on an empty editor", "\r", {"", "<EOF>"}},
      {"ctrl+c clears and returns nothing", "abc\x03more\r", {"", "more", "<EOF>"}},
      {"ctrl+d on empty input ends", "\x04", {"<EOF>"}},
      {"ctrl+d with text does nothing", "ab\x04\r", {"ab", "<EOF>"}},
      {"end of input returns typed text", "partial", {"partial", "<EOF>"}},
      {"utf-8 and editing keys", "h\xc3\xa9llo\x1b[D\x1b[D\x7f\x01X\x05!\r", {"Xhélo!", "<EOF>"}},
      {"escape and unknown keys are ignored", "a\x1b[27u\x1b[3~\x1b[?1;2cb\r", {"ab", "<EOF>"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reader r;
    r.term->SetReadChunk(3);  // sequences arrive split across reads
    r.term->Feed(c.typed);
    r.term->CloseInput();
    for (const std::string& want : c.want) {
      auto got = r.lr->ReadLine("› ");
      if (want == "<EOF>") {
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().Is(ErrKind::kEndOfInput));
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, want);
      }
      EXPECT_FALSE(r.term->IsRaw());
    }
  }
}

TEST(ReadLine, RawModeAndKeyboardProtocolAreScopedToTheCall) {
  Reader r;
  r.term->Feed("x\r");
  ASSERT_EQ(r.lr->ReadLine("> ").value(), "x");
  EXPECT_EQ(r.term->RawEntries(), 1);
  EXPECT_FALSE(r.term->IsRaw());
  const std::string out = r.Output();
  EXPECT_THAT(out, StartsWith(std::string(kInputModesOn)));
  EXPECT_THAT(out, EndsWith("\r\n" + std::string(kInputModesOff)));
  // The editor is left on screen, the cursor on the line below.
  Screen s(80);
  s.Play(out);
  EXPECT_THAT(s.Lines(), ElementsAre("> x"));
  EXPECT_EQ(s.Row(), 1);
}

// Ctrl+Z stops the program with the terminal as it was found; back in the
// foreground the text typed so far is still there.
TEST(ReadLine, CtrlZSuspendsOutsideRawModeAndKeepsTheText) {
  Reader r;
  r.term->Feed(
      "ab\x1a"
      "c\r");
  ASSERT_EQ(r.lr->ReadLine("> ").value(), "abc");
  EXPECT_EQ(r.term->Suspends(), 1);
  EXPECT_FALSE(r.term->SuspendedRaw());
  EXPECT_FALSE(r.term->IsRaw());
}

// The hook for work that must not delay the first prompt runs once, when the
// prompt is up (at a terminal once the frame is drawn, without one once the
// prompt is written), never again.
TEST(ReadLine, OnPromptShownRunsOnceWhenThePromptIsUp) {
  for (const bool tty : {true, false}) {
    SCOPED_TRACE(tty);
    Reader r(tty);
    int calls = 0;
    size_t shownAt = 0;
    r.lr->OnPromptShown = [&] {
      ++calls;
      shownAt = r.Output().size();
    };
    r.term->Feed(tty ? "one\rtwo\r" : "one\ntwo\n");
    r.term->CloseInput();
    ASSERT_EQ(r.lr->ReadLine("> ").value(), "one");
    ASSERT_EQ(r.lr->ReadLine("> ").value(), "two");
    EXPECT_EQ(calls, 1);
    EXPECT_GT(shownAt, 0u);  // the prompt was written first
  }
}

TEST(ReadLine, RawModeFailureDrawsNothing) {
  Reader r;
  r.term->FailRaw(Error("raw mode: inappropriate ioctl for device"));
  auto got = r.lr->ReadLine("> ");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "raw mode: inappropriate ioctl for device");
  EXPECT_EQ(r.Output(), "");
}

TEST(ReadLine, ReadErrorEndsLikeEndOfInput) {
  Reader r;
  r.term->Feed("abc");
  r.term->FailReads(Error("read /dev/stdin: input/output error"));
  EXPECT_EQ(r.lr->ReadLine("> ").value(), "abc");
  auto again = r.lr->ReadLine("> ");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrKind::kEndOfInput));
}

TEST(ReadLine, FrameWidthComesFromTheTerminal) {
  struct Case {
    int cols;
    int frame;  // columns of the drawn frame
  };
  // 80 columns give a 78-column frame; an unknown size gives 80.
  for (Case c : {Case{80, 78}, Case{100, 98}, Case{0, 80}}) {
    SCOPED_TRACE(c.cols);
    Reader r(true, c.cols);
    r.lr->Frame = true;
    // Not empty: an empty prompt takes its frame away when sent.
    r.term->Feed("x\r");
    ASSERT_TRUE(r.lr->ReadLine("› ").has_value());
    Screen s(120);
    s.Play(r.Output());
    EXPECT_EQ(utf8::Width(s.Lines().at(0)), c.frame);
  }
}

TEST(ReadLine, TabCompletesCommands) {
  Reader r;
  r.lr->Commands = {"/help", "/model"};
  r.term->Feed("/h\t\r/\t\r/x\t\r");
  EXPECT_EQ(r.lr->ReadLine("› ").value(), "/help");
  EXPECT_EQ(r.lr->ReadLine("› ").value(), "/");
  EXPECT_THAT(r.Output(), HasSubstr(" \x1b[2m/help  /model\x1b[0m\x1b[K\r\n"));
  EXPECT_EQ(r.lr->ReadLine("› ").value(), "/x");
}

// ---- Resize ----

class Resize : public ::testing::Test {
 protected:
  void SetUp() override {
    r.lr->Frame = true;
    r.lr->FrameStyle = "38;5;111";
    r.lr->DebounceClock = &clock;
    r.lr->Header = [this](std::ostream& w) {
      ++headers;
      w << "banner line one\nbanner line two\r\n";
    };
  }
  // Starts ReadLine on a thread and waits until the editor waits for a key
  // and its resize watcher for a notice.
  void start() {
    r.term->StepWatcher([this] {
      result = std::async(std::launch::async, [this] { return r.lr->ReadLine("› "); });
    });
    r.term->WaitUntilDrained();
  }
  // A window change, once the watcher has taken its notice.
  void resize(int cols) {
    r.term->StepWatcher([&] { r.term->Resize(cols); });
  }
  // Moves the clock past the debounce; returns once a redraw it caused is done.
  void quietTime(std::chrono::milliseconds d) {
    r.term->StepWatcher([&] { clock.Advance(d); });
  }
  std::string finish() {
    r.term->Feed("\r");
    auto got = result.get();
    EXPECT_TRUE(got.has_value());
    return got.value_or("");
  }

  Reader r;
  FakeClock clock;
  std::atomic<int> headers = 0;
  std::future<Result<std::string>> result;
};

TEST_F(Resize, SmallChangesRedrawNothing) {
  start();
  resize(82);  // 78 -> 80 usable columns
  resize(79);  // 78 -> 77
  quietTime(100ms);
  r.term->Feed("a");
  finish();
  EXPECT_EQ(r.Count("\x1b[2J"), 0u);
  EXPECT_EQ(headers, 0);
}

TEST_F(Resize, BurstOfChangesRedrawsOnceAfterTheLastOne) {
  start();
  r.term->Feed("hello");
  r.term->WaitUntilDrained();
  // Each change restarts the quiet time: 99 ms after the last one nothing
  // has been drawn, at 100 ms the screen is redrawn once.
  resize(90);
  clock.Advance(20ms);
  resize(95);
  clock.Advance(20ms);
  resize(102);
  clock.Advance(99ms);
  EXPECT_EQ(r.Count("\x1b[2J"), 0u);
  quietTime(1ms);
  EXPECT_EQ(r.Count("\x1b[2J"), 1u);
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(r.Count("\x1b[2J"), 1u);
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(finish(), "hello");

  // The screen after the redraw: the header with its line feeds turned into
  // CR LF, then the editor at the new width (100 usable columns).
  const std::string out = r.Output();
  const std::string after = out.substr(out.find("\x1b[H\x1b[2J"));
  EXPECT_THAT(after, HasSubstr("banner line one\r\nbanner line two\r\n"));
  Screen s(102);
  s.Play(after);
  const auto lines = s.Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "banner line one");
  EXPECT_EQ(lines[1], "banner line two");
  EXPECT_EQ(utf8::Width(lines[2]), 100);
  EXPECT_THAT(lines[3], StartsWith("\xe2\x94\x82 › hello"));
}

TEST_F(Resize, ChangeSeenAtTheNextKeyWithoutANotice) {
  start();
  r.term->SetWindow(122);  // no notice, as on a system without the signal
  r.term->Feed("a");
  EXPECT_EQ(finish(), "a");
  EXPECT_EQ(r.Count("\x1b[2J"), 1u);
  EXPECT_EQ(headers, 1);
}

TEST_F(Resize, NothingAfterTheEditorEnded) {
  start();
  EXPECT_EQ(r.term->Watchers(), 1);
  resize(120);  // its quiet time has not run out when the line is entered
  EXPECT_EQ(clock.Pending(), 1u);
  finish();
  EXPECT_EQ(r.term->Watchers(), 0);
  EXPECT_EQ(clock.Pending(), 0u);
  const std::string before = r.Output();
  r.term->Resize(130);
  clock.Advance(1s);
  EXPECT_EQ(r.Output(), before);
  EXPECT_EQ(headers, 1);  // the key that ended the line caught the change
}

TEST(ResizeWithoutHeader, NoWatcherAndNoRedraw) {
  Reader r;
  r.lr->Frame = true;
  auto result = std::async(std::launch::async, [&] { return r.lr->ReadLine("› "); });
  r.term->WaitUntilDrained();
  EXPECT_EQ(r.term->Watchers(), 0);
  r.term->SetWindow(120);
  r.term->Feed("a\r");
  EXPECT_EQ(result.get().value(), "a");
  EXPECT_EQ(r.Output().find("\x1b[2J"), std::string::npos);
}

// ---- Without a terminal ----

TEST(ReadLinePlain, LinesWithoutEditing) {
  Reader r(false);
  r.term->Feed("ab\r\nsecond\nlast");
  r.term->CloseInput();
  EXPECT_EQ(r.lr->ReadLine("q? ").value(), "ab");
  EXPECT_EQ(r.lr->ReadLine("q? ").value(), "second");
  EXPECT_EQ(r.lr->ReadLine("q? ").value(), "last");
  auto end = r.lr->ReadLine("q? ");
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrKind::kEndOfInput));
  // The prompt is written once per call, as it is; no raw mode, no escapes.
  EXPECT_EQ(r.Output(), "q? q? q? q? ");
  EXPECT_EQ(r.term->RawEntries(), 0);
}

TEST(ReadLinePlain, OverAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string input = "first line\r\n" + std::string(10000, 'x') + "\n";
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  std::ostringstream out;
  {
    LineReader lr(p[0], out);
    EXPECT_FALSE(lr.IsTTY());
    EXPECT_EQ(lr.ReadLine("> ").value(), "first line");
    EXPECT_EQ(lr.ReadLine("> ").value(), std::string(10000, 'x'));
    EXPECT_TRUE(lr.ReadLine("> ").error().Is(ErrKind::kEndOfInput));
  }
  ::close(p[0]);
  EXPECT_EQ(out.str(), "> > > ");
}

// ---- Pieces ----

TEST(CrlfWriter, LineFeedsBecomeCrLf) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  };
  const Case kCases[] = {
      {{"a\nb\n"}, "a\r\nb\r\n"}, {{"a\r\nb"}, "a\r\nb"},           {{"\n\n"}, "\r\n\r\n"},
      {{"a\r"}, "a\r"},           {{"a\r", "\nb"}, "a\r\nb"},  // a CR LF split across writes
      {{"\r\r\n"}, "\r\r\n"},     {{"x", "\n", "\n"}, "x\r\n\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.writes));
    std::ostringstream under;
    crlfStream w(under);
    for (const auto& s : c.writes) w << s;
    w.flush();
    EXPECT_EQ(under.str(), c.want);
  }
}

TEST(TerminalSize, TwoColumnRule) {
  EXPECT_EQ(SizeFromWindow(24, 80).Cols, 78);
  EXPECT_EQ(SizeFromWindow(24, 80).Rows, 24);
  EXPECT_EQ(SizeFromWindow(24, 3).Cols, 1);
  EXPECT_EQ(SizeFromWindow(24, 2).Cols, 2);
  EXPECT_EQ(SizeFromWindow(0, 0).Cols, 0);
  // Not a terminal: no size, and Columns falls back to 80.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(GetSize(p[0]).Cols, 0);
  EXPECT_EQ(GetSize(p[0]).Rows, 0);
  EXPECT_EQ(Columns(p[0]), 80);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace nimbrel::term
