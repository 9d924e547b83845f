// The real terminal code over a pseudo-terminal: raw mode, the keyboard
// protocol, window-size signals, and the mode left exactly as it was found,
// whether the editor ends normally, at end of input, or by a signal.
#include "support/pty.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <string>

#include "term/line_reader.h"

namespace nimbrel::term {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::FdOstream;
using nimbrel::testing::ModeOf;
using nimbrel::testing::OutputCollector;
using nimbrel::testing::Pty;
using nimbrel::testing::SameMode;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr std::string_view kPush = nimbrel::term::kInputModesOn;
constexpr std::string_view kPop = nimbrel::term::kInputModesOff;

std::string dashes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "─";
  return s;
}

bool isRaw(const struct termios& t) { return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0; }

// A forked child that is killed and reaped if the test leaves early, so a
// failed assertion never leaves it holding the test's output open.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Waits for the child; it is not killed afterwards.
  pid_t Wait(int* status) {
    const pid_t got = ::waitpid(pid, status, 0);
    if (got == pid) pid = -1;
    return got;
  }
};

class PtyTest : public ::testing::Test {
 protected:
  Pty pty;
  OutputCollector screen{pty.master()};
  FdOstream out{pty.slave()};
  struct termios before = ModeOf(pty.slave());
};

TEST_F(PtyTest, EditorReadsKeysAndRestoresTheMode) {
  LineReader lr(pty.slave(), out);
  ASSERT_TRUE(lr.IsTTY());
  lr.Frame = true;
  auto line = std::async(std::launch::async, [&] { return lr.ReadLine("› "); });
  ASSERT_TRUE(screen.WaitFor("╯"));
  EXPECT_TRUE(isRaw(ModeOf(pty.slave())));
  pty.Type("hi\x1b\rthere\x1b[D\x1b[DX\r");
  auto got = line.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "hi\ntheXre");
  EXPECT_TRUE(SameMode(before, ModeOf(pty.slave())));
  ASSERT_TRUE(screen.WaitFor(kPop));
  const std::string text = screen.Text();
  EXPECT_EQ(text.find(kPush), 0u);
  EXPECT_THAT(text, EndsWith(kPop));
  // The frame is 78 columns on an 80-column terminal.
  EXPECT_THAT(text, HasSubstr("╭" + dashes(76) + "╮"));
}

// What the terminal is sent for each key while a 10,000-character prompt is
// edited: a paste, a key at its end, Home, a key at its start. No key may
// write more than the box the screen shows (24 rows less two, each at most
// 78 columns of three-byte characters and the frame's colours), and a key at
// the end writes a row or two.
TEST_F(PtyTest, KeysWriteOnlyWhatChanged) {
  LineReader lr(pty.slave(), out);
  lr.Frame = true;
  lr.FrameStyle = "38;5;111";
  auto line = std::async(std::launch::async, [&] { return lr.ReadLine("› "); });
  ASSERT_TRUE(screen.WaitFor("╯"));
  const size_t kVisibleBox = 22 * (78 * 3 + 64);
  const auto keyBytes = [&](std::string_view typed, std::string_view shows) {
    const size_t mark = screen.Text().size();
    pty.Type(typed);
    EXPECT_TRUE(screen.WaitFor(shows, 10s, mark));
    // The cursor's final move ends every key's output: "ESC[<n>C".
    EXPECT_TRUE(screen.WaitFor("C", 10s, screen.Text().rfind(shows)));
    return screen.Text().size() - mark;
  };
  const size_t paste = keyBytes("\x1b[200~" + std::string(9999, 'a') + "Z\x1b[201~", "aZ");
  EXPECT_LE(paste, kVisibleBox);
  const size_t atEnd = keyBytes("x", "Zx");
  EXPECT_LT(atEnd, 8192u);
  EXPECT_LT(atEnd, 400u);  // in fact one row
  const size_t home = keyBytes("\x01", "› aaa");
  EXPECT_LE(home, kVisibleBox);
  const size_t atStart = keyBytes("y", "› yaaa");
  EXPECT_LE(atStart, kVisibleBox);
  pty.Type("\r");
  auto got = line.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 10002u);
  EXPECT_TRUE(SameMode(before, ModeOf(pty.slave())));
}

TEST_F(PtyTest, MenuReadsKeysAndRestoresTheMode) {
  LineReader lr(pty.slave(), out);
  auto choice = std::async(std::launch::async, [&] {
    return lr.Select("Pick:", {"one", "two", "three"}, 0, SelectStyle{});
  });
  ASSERT_TRUE(screen.WaitFor("[q] cancel"));
  EXPECT_TRUE(isRaw(ModeOf(pty.slave())));
  pty.Type("\x1b[B\x1b[B\x1b[A\r");
  EXPECT_EQ(choice.get().value(), 1);
  EXPECT_TRUE(SameMode(before, ModeOf(pty.slave())));
  ASSERT_TRUE(screen.WaitFor(kPop));
  EXPECT_THAT(screen.Text(), HasSubstr(" Pick: two\r\n"));
}

TEST_F(PtyTest, EndOfInputRestoresTheMode) {
  LineReader lr(pty.slave(), out);
  // Ctrl+D on an empty prompt, then a menu ended by Ctrl+D.
  auto line = std::async(std::launch::async, [&] { return lr.ReadLine("> "); });
  ASSERT_TRUE(screen.WaitFor(">"));
  pty.Type("\x04");
  auto got = line.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrKind::kEndOfInput));
  EXPECT_TRUE(SameMode(before, ModeOf(pty.slave())));

  const size_t mark = screen.Text().size();
  auto choice = std::async(std::launch::async, [&] { return lr.Select("Q", {"a"}, 0, {}); });
  ASSERT_TRUE(screen.WaitFor("[q] cancel", 10s, mark));
  pty.Type("\x04");
  EXPECT_TRUE(choice.get().error().Is(ErrKind::kSelectCancelled));
  EXPECT_TRUE(SameMode(before, ModeOf(pty.slave())));
}

TEST(PtyHangUp, TypedTextSurvivesIt) {
  Pty pty;
  FdOstream out(pty.slave());
  auto screen = std::make_unique<OutputCollector>(pty.master());
  LineReader lr(pty.slave(), out);
  auto line = std::async(std::launch::async, [&] { return lr.ReadLine("> "); });
  // Type only once the editor has drawn its prompt: before raw mode the line
  // discipline would echo the keys itself, and the echo is no sign that the
  // editor has read them.
  ASSERT_TRUE(screen->WaitFor("> "));
  pty.Type("unfinished");
  ASSERT_TRUE(screen->WaitFor("unfinished"));
  // The terminal goes away: reads fail, and the typed text is returned. (The
  // collector must let go of the master first: a poll in progress keeps it
  // open. A hung-up terminal has no mode left to compare.)
  screen.reset();
  pty.CloseMaster();
  EXPECT_EQ(line.get().value(), "unfinished");
}

// Runs the editor in a child process on the pty and ends it with a signal
// while it holds the terminal in raw mode.
TEST(PtySignals, TheModeIsRestoredWhenTheProcessIsKilled) {
  // SIGILL stands for the fatal signals: sanitizers catch SIGSEGV, SIGBUS
  // and SIGFPE themselves, which would blur what the test sees.
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGILL}) {
    SCOPED_TRACE(strsignal(sig));
    Pty pty;
    const struct termios before = ModeOf(pty.slave());
    // Forked before the collector's thread starts: a child forked while
    // another thread holds an allocator lock could never allocate again.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct rlimit noCore {
        0, 0
      };
      ::setrlimit(RLIMIT_CORE, &noCore);
      FdOstream out(pty.slave());
      LineReader lr(pty.slave(), out);
      lr.Frame = true;
      (void)lr.ReadLine("› ");
      ::_exit(0);
    }
    ChildGuard guard{child};
    OutputCollector screen(pty.master());
    ASSERT_TRUE(screen.WaitFor("╯"));
    ASSERT_TRUE(isRaw(ModeOf(pty.slave())));
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(guard.Wait(&status), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(SameMode(before, ModeOf(pty.slave())));
    EXPECT_TRUE(screen.WaitFor(kPop, 10s, screen.Text().find("╯")));
  }
}

// With the pty as its controlling terminal, a child gets SIGWINCH when the
// window changes, and the framed editor with a header redraws the screen.
TEST(PtySignals, WindowChangeRedrawsTheScreen) {
  Pty pty;
  // Forked before the collector's thread starts (see above).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    if (::ioctl(pty.slave(), TIOCSCTTY, 0) != 0) ::_exit(4);
    FdOstream out(pty.slave());
    LineReader lr(pty.slave(), out);
    lr.Frame = true;
    lr.Header = [](std::ostream& w) { w << "HEADER\n"; };
    auto got = lr.ReadLine("› ");
    ::_exit(got && *got == "abc" ? 0 : 3);
  }
  ChildGuard guard{child};
  OutputCollector screen(pty.master());
  ASSERT_TRUE(screen.WaitFor("╯"));
  pty.Type("abc");
  ASSERT_TRUE(screen.WaitFor("abc"));
  pty.Resize(101);
  ASSERT_TRUE(screen.WaitFor("HEADER\r\n"));
  const std::string full = screen.Text();
  const size_t clear = full.find("\x1b[H\x1b[2J");
  ASSERT_NE(clear, std::string::npos);
  // The frame after the redraw is 99 columns wide.
  EXPECT_TRUE(screen.WaitFor("╭" + dashes(97) + "╮", 10s, clear));
  pty.Type("\r");
  int status = 0;
  ASSERT_EQ(guard.Wait(&status), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nimbrel::term
