#include "shell/interrupt_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace nimbrel::shell {

namespace {

// The self-pipe the handler writes to. Created once, non-blocking at both
// ends: a full pipe drops the byte (the turn is already being cancelled),
// and draining never blocks.
int gSigPipe[2] = {-1, -1};

bool sigPipeReady() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = pipe2(gSigPipe, O_CLOEXEC | O_NONBLOCK) == 0; });
  return ok;
}

void onInterrupt(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t n = write(gSigPipe[1], &b, 1);
  errno = saved;
}

void drain(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// The handler both the watchers and the absorber install: one byte to the
// self-pipe, turned into a cancel only while a watcher reads it.
bool installHandler(struct sigaction* previous) {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // Restart interrupted system calls: the turn ends through its context, not
  // through EINTR surfacing in whatever happened to be blocked.
  sa.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &sa, previous) == 0;
}

}  // namespace

struct InterruptWatcher::Impl {
  Ctx ctx;
  struct sigaction previous {};
  bool registered = false;
  // Woken when ctx is done, so the thread ends without an interrupt.
  int stopPipe[2] = {-1, -1};
  Context::CallbackId onDone = 0;
  // The watcher thread. It shares with the main thread only ctx (thread-safe)
  // and the read ends of the two pipes, which outlive it.
  std::thread thread;
};

InterruptWatcher::InterruptWatcher(Ctx ctx) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = std::move(ctx);
  if (!sigPipeReady() || pipe2(impl_->stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Interrupts absorbed at the end of an earlier turn must not cancel this one.
  drain(gSigPipe[0]);

  if (!installHandler(&impl_->previous)) return;
  impl_->registered = true;

  const int stopWrite = impl_->stopPipe[1];
  impl_->onDone = impl_->ctx->OnDone([stopWrite] {
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(stopWrite, &b, 1);
  });

  const int stopRead = impl_->stopPipe[0];
  Ctx watched = impl_->ctx;
  impl_->thread = std::thread([watched, stopRead] {
    pollfd fds[2] = {{gSigPipe[0], POLLIN, 0}, {stopRead, POLLIN, 0}};
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        drain(gSigPipe[0]);
        watched->Cancel();
        return;
      }
    }
  });
}

void InterruptWatcher::unregister() {
  if (!impl_->registered) return;
  sigaction(SIGINT, &impl_->previous, nullptr);
  impl_->registered = false;
}

InterruptWatcher::~InterruptWatcher() {
  unregister();
  if (impl_->thread.joinable()) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(impl_->stopPipe[1], &b, 1);
    impl_->thread.join();
  }
  if (impl_->onDone != 0) impl_->ctx->RemoveCallback(impl_->onDone);
  for (int fd : impl_->stopPipe) {
    if (fd >= 0) close(fd);
  }
}

InterruptAbsorber::InterruptAbsorber() {
  // Without the pipe the handler would write nowhere: the signal then keeps
  // its usual disposition.
  registered_ = sigPipeReady() && installHandler(&previous_);
}

InterruptAbsorber::~InterruptAbsorber() {
  if (registered_) sigaction(SIGINT, &previous_, nullptr);
}

}  // namespace nimbrel::shell
