#include "term/signals_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "term/terminal.h"

namespace nimbrel::term {

namespace {

// ---- Restoring the terminal on terminating and fatal signals ----

constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGSEGV,
                                   SIGABRT, SIGBUS, SIGFPE,  SIGILL};
constexpr size_t kRestoreCount = sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0]);

// Written under gArmMu before gArmed is set, read by the handler only while
// gArmed is set, so the handler never sees a half-written state.
struct RestoreState {
  int fd = -1;
  struct termios saved {};
  struct sigaction previous[kRestoreCount] {};
  bool installed[kRestoreCount] = {};
};
RestoreState gRestore;
volatile sig_atomic_t gArmed = 0;
std::mutex gArmMu;
int gArmDepth = 0;

void restoreHandler(int sig) {
  const int savedErrno = errno;
  if (gArmed) {
    gArmed = 0;
    // Both are async-signal-safe; failures cannot be reported from here.
    ::tcsetattr(gRestore.fd, TCSANOW, &gRestore.saved);
    [[maybe_unused]] ssize_t n = ::write(gRestore.fd, kInputModesOff.data(), kInputModesOff.size());
  }
  // Put back what was there before (normally the default action) and raise
  // again: the signal is blocked while we run, so it is delivered when this
  // handler returns and ends the process as it would have without us. A
  // fault re-executes the faulting instruction and meets the same action.
  for (size_t i = 0; i < kRestoreCount; ++i) {
    if (kRestoreSignals[i] == sig) ::sigaction(sig, &gRestore.previous[i], nullptr);
  }
  ::raise(sig);
  errno = savedErrno;
}

// ---- Window-size changes ----

constexpr int kResizeSlots = 4;

struct Slot {
  std::atomic<int> writeFd{-1};     // read by the handler
  std::atomic<bool> active{false};  // read by the handler
  int readFd = -1;
  int stopReadFd = -1;
  int stopWriteFd = -1;
  bool inUse = false;
};
Slot gSlots[kResizeSlots];
std::mutex gResizeMu;
int gResizeUsers = 0;
struct sigaction gPrevWinch {};

void winchHandler(int sig, siginfo_t* info, void* ctx) {
  const int savedErrno = errno;
  for (Slot& s : gSlots) {
    const int fd = s.writeFd.load(std::memory_order_relaxed);
    // A full pipe already holds a pending notice; EAGAIN drops this one.
    if (fd >= 0 && s.active.load(std::memory_order_relaxed)) {
      [[maybe_unused]] ssize_t n = ::write(fd, "w", 1);
    }
  }
  // Someone else may have been watching the window too; keep them informed.
  if (gPrevWinch.sa_flags & SA_SIGINFO) {
    if (gPrevWinch.sa_sigaction != nullptr) gPrevWinch.sa_sigaction(sig, info, ctx);
  } else if (gPrevWinch.sa_handler != SIG_DFL && gPrevWinch.sa_handler != SIG_IGN &&
             gPrevWinch.sa_handler != nullptr) {
    gPrevWinch.sa_handler(sig);
  }
  errno = savedErrno;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

void ArmSignalRestore(int fd, const struct termios& saved) {
  std::lock_guard lock(gArmMu);
  if (gArmDepth++ > 0) return;
  gRestore.fd = fd;
  gRestore.saved = saved;
  gArmed = 1;
  for (size_t i = 0; i < kRestoreCount; ++i) {
    gRestore.installed[i] = false;
    struct sigaction current {};
    if (::sigaction(kRestoreSignals[i], nullptr, &current) != 0) continue;
    // A signal the process was told to ignore (nohup) stays ignored.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = restoreHandler;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(kRestoreSignals[i], &sa, &gRestore.previous[i]) == 0) {
      gRestore.installed[i] = true;
    }
  }
}

void DisarmSignalRestore() {
  std::lock_guard lock(gArmMu);
  if (gArmDepth == 0 || --gArmDepth > 0) return;
  gArmed = 0;
  for (size_t i = 0; i < kRestoreCount; ++i) {
    if (gRestore.installed[i]) ::sigaction(kRestoreSignals[i], &gRestore.previous[i], nullptr);
    gRestore.installed[i] = false;
  }
}

ResizeSlot AcquireResizeSlot() {
  std::lock_guard lock(gResizeMu);
  for (int i = 0; i < kResizeSlots; ++i) {
    Slot& s = gSlots[i];
    if (s.inUse) continue;
    if (s.readFd < 0) {
      int sig[2];
      int stop[2];
      if (::pipe2(sig, O_NONBLOCK | O_CLOEXEC) != 0) return {};
      if (::pipe2(stop, O_NONBLOCK | O_CLOEXEC) != 0) {
        ::close(sig[0]);
        ::close(sig[1]);
        return {};
      }
      s.readFd = sig[0];
      s.stopReadFd = stop[0];
      s.stopWriteFd = stop[1];
      s.writeFd.store(sig[1]);
    }
    // Notices and stops left over from the slot's last user.
    drain(s.readFd);
    drain(s.stopReadFd);
    s.inUse = true;
    s.active.store(true);
    if (gResizeUsers++ == 0) {
      struct sigaction sa {};
      sa.sa_sigaction = winchHandler;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;  // reads in progress just go on
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGWINCH, &sa, &gPrevWinch);
    }
    return ResizeSlot{i, s.readFd, s.stopReadFd, s.stopWriteFd};
  }
  return {};
}

void ReleaseResizeSlot(const ResizeSlot& slot) {
  if (slot.index < 0) return;
  std::lock_guard lock(gResizeMu);
  Slot& s = gSlots[slot.index];
  if (!s.inUse) return;
  s.active.store(false);
  s.inUse = false;
  if (--gResizeUsers == 0) ::sigaction(SIGWINCH, &gPrevWinch, nullptr);
}

}  // namespace nimbrel::term
