/*
 * Implements the pty helpers. Pty owns a master/slave pair from openpty and closes each side at
 * most once. OutputCollector drains a descriptor on its own thread, polling it together with a
 * stop pipe so the destructor can wake that thread and join it; each read and the final close
 * notify the condition variable that WaitFor and WaitClosed block on. FdOstream sends every write
 * straight to the descriptor, retrying interrupted writes.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nimbrel::testing {

Pty::Pty(int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  // The window size is given at creation, so the slave reports cols x rows from the start; both
  // descriptors are then marked close-on-exec.
  if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
  CloseMaster();
  CloseSlave();
}

void Pty::Resize(int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master_, TIOCSWINSZ, &ws);
}

void Pty::Type(std::string_view bytes) {
  while (!bytes.empty()) {
    // A partial write is not an error: the unwritten rest stays in bytes for the next pass.
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to pty master: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Pty::CloseMaster() {
  // Resetting to -1 makes a second close a no-op, so the destructor may follow an explicit
  // CloseMaster or CloseSlave.
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void Pty::CloseSlave() {
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

struct termios ModeOf(int fd) {
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) {
    throw std::runtime_error(std::string("tcgetattr: ") + std::strerror(errno));
  }
  return t;
}

bool SameMode(const struct termios& a, const struct termios& b) {
  // The speeds are compared through cfgetispeed and cfgetospeed, and the control characters byte
  // by byte.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

OutputCollector::OutputCollector(int fd) : fd_(fd) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  thread_ = std::thread([this] { run(); });
}

OutputCollector::~OutputCollector() {
  // One byte on the stop pipe makes poll return in run, which then ends, so join cannot hang on a
  // silent descriptor.
  [[maybe_unused]] ssize_t n = ::write(stopPipe_[1], "x", 1);
  thread_.join();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void OutputCollector::run() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stop is checked before reading, so a stop request wins over output still pending.
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EOF, or an error such as EIO from a master whose slaves are all closed, ends the collection.
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    text_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool OutputCollector::WaitFor(std::string_view needle, std::chrono::milliseconds timeout,
                              size_t from) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // The search starts at byte from: with from = 10, a match in the first 10 bytes does not
    // count.
    return text_.size() >= from && text_.find(needle, from) != std::string::npos;
  });
}

bool OutputCollector::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

std::string OutputCollector::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

// The base stream starts with a null buffer because buf_ is constructed after it; rdbuf then
// installs buf_.
FdOstream::FdOstream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }

std::streamsize FdOstream::buf::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += w;
  }
  // A short count after a failed write tells the stream that output failed.
  return done;
}

FdOstream::buf::int_type FdOstream::buf::overflow(int_type ch) {
  // An eof argument only asks for a flush, which an unbuffered stream has no need for, so it
  // reports success.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

}  // namespace nimbrel::testing
