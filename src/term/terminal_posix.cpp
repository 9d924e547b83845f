// The real terminal: termios raw mode, TIOCGWINSZ and SIGWINCH.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "term/line_reader.h"
#include "term/signals_posix.h"
#include "term/terminal.h"

namespace nimbrel::term {

namespace {

class posixResizeSignal : public ResizeSignal {
 public:
  explicit posixResizeSignal(ResizeSlot slot) : slot_(slot) {}
  ~posixResizeSignal() override { ReleaseResizeSlot(slot_); }

  // The time left is read from the clock before each poll, so a deadline is
  // met whatever woke the poll early (a signal, a stray byte).
  Wake Wait(Clock& clock, std::optional<Clock::TimePoint> deadline) override {
    for (;;) {
      int ms = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock.Now());
        ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
      }
      pollfd fds[2] = {{slot_.stopReadFd, POLLIN, 0}, {slot_.readFd, POLLIN, 0}};
      const int n = ::poll(fds, 2, ms);
      if (n < 0) {
        if (errno == EINTR) continue;  // the SIGWINCH we wait for may land here
        return Wake::kStopped;
      }
      if (n == 0) {
        if (clock.Now() >= *deadline) return Wake::kTimeout;
        continue;
      }
      // The stop pipe is never drained here, so every later Wait stops too.
      if (fds[0].revents != 0) return Wake::kStopped;
      // Any number of changes since the last wait count as one notice.
      char buf[64];
      while (::read(slot_.readFd, buf, sizeof buf) > 0) {
      }
      return Wake::kResize;
    }
  }

  void Stop() override { [[maybe_unused]] ssize_t n = ::write(slot_.stopWriteFd, "s", 1); }

 private:
  ResizeSlot slot_;
};

class posixTerminal : public Terminal {
 public:
  explicit posixTerminal(int fd) : fd_(fd) {}
  ~posixTerminal() override {
    restore();
    leaveQuiet();
  }

  bool isTerminal() const override { return ::isatty(fd_) == 1; }

  Result<void> enterRaw() override {
    std::lock_guard lock(mu_);
    if (raw_) return {};
    struct termios saved {};
    if (::tcgetattr(fd_, &saved) != 0) return Fail(ErrnoError("raw mode", "", errno));
    struct termios raw = saved;
    // The usual raw mode: bytes as typed (no CR/NL translation, no XON/XOFF,
    // no 8th-bit stripping), no echo, no line buffering, Ctrl+C and Ctrl+Z as
    // plain bytes, and no output processing (we write CR LF ourselves).
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Inside quiet mode the arming nests: a fatal signal still brings back
    // the mode from before the turn, not the quiet one.
    if (auto r = switchTo(saved, raw, "raw mode"); !r) return r;
    saved_ = saved;
    raw_ = true;
    return {};
  }

  void restore() override {
    std::lock_guard lock(mu_);
    if (!raw_) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    DisarmSignalRestore();
    raw_ = false;
  }

  Result<void> enterQuiet() override {
    std::lock_guard lock(mu_);
    if (raw_ || quiet_) return {};
    struct termios saved {};
    if (::tcgetattr(fd_, &saved) != 0) return Fail(ErrnoError("quiet mode", "", errno));
    struct termios quiet = saved;
    // No echo and no line editing, so each key goes to the input queue as
    // typed (Enter stays a carriage return, as the editor expects); ISIG
    // stays on so Ctrl+C still raises the interrupt that ends the turn.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
    quiet.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    if (auto r = switchTo(saved, quiet, "quiet mode"); !r) return r;
    quietSaved_ = saved;
    quiet_ = true;
    return {};
  }

  void leaveQuiet() override {
    std::lock_guard lock(mu_);
    if (!quiet_ || raw_) return;
    ::tcsetattr(fd_, TCSANOW, &quietSaved_);
    DisarmSignalRestore();
    quiet_ = false;
  }

  Size size() override { return GetSize(fd_); }

  Result<size_t> read(std::span<char> into) override {
    for (;;) {
      const ssize_t n = ::read(fd_, into.data(), into.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Someone made the descriptor non-blocking; wait for input instead.
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return Fail(ErrnoError("read", fd_ == 0 ? "/dev/stdin" : "terminal", errno));
    }
  }

  bool waitInput(std::chrono::milliseconds wait) override {
    // A deadline on the steady clock, so a signal that cuts a poll short
    // does not stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (n > 0) return true;  // input, a hang-up or an error: the read tells
      if (n == 0) return false;
      if (errno != EINTR) return true;
    }
  }

  void suspend() override {
    // The whole job stops, as Ctrl+Z would stop it in cooked mode; kill
    // returns once a SIGCONT has continued us.
    ::kill(0, SIGTSTP);
  }

  std::unique_ptr<ResizeSignal> watchResize() override {
    ResizeSlot slot = AcquireResizeSlot();
    if (slot.index < 0) return nullptr;
    return std::make_unique<posixResizeSignal>(slot);
  }

 private:
  // Arms the restore of `saved` for kills and crashes (armings nest, the
  // outermost counts), then switches to `mode`, so that no moment in it goes
  // unguarded; disarms again on failure. Called with mu_ held.
  Result<void> switchTo(const struct termios& saved, const struct termios& mode, const char* what) {
    ArmSignalRestore(fd_, saved);
    // TCSANOW, not TCSAFLUSH: keys typed ahead must survive the switch.
    if (::tcsetattr(fd_, TCSANOW, &mode) == 0) return {};
    const int err = errno;
    DisarmSignalRestore();
    return Fail(ErrnoError(what, "", err));
  }

  int fd_;
  std::mutex mu_;
  bool raw_ = false;
  struct termios saved_ {};
  bool quiet_ = false;
  struct termios quietSaved_ {};
};

}  // namespace

std::unique_ptr<Terminal> NewPosixTerminal(int fd) { return std::make_unique<posixTerminal>(fd); }

Size SizeFromWindow(int rows, int cols) {
  if (rows < 0) rows = 0;
  if (cols < 0) cols = 0;
  return Size{rows, cols > 2 ? cols - 2 : cols};
}

Size GetSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return Size{};
  return SizeFromWindow(ws.ws_row, ws.ws_col);
}

int Columns(int fd) {
  const int cols = GetSize(fd).Cols;
  return cols < 1 ? 80 : cols;
}

}  // namespace nimbrel::term
