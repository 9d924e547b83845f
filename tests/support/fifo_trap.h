#pragma once
// A FIFO that turns a hang into a visible fault. Reading a FIFO with no
// writer blocks forever; here a writer thread waits to open the other end, so
// code that reads it gets `Marker` and end of file instead of hanging, and a
// test sees the marker in what the code produced. The destructor releases
// the waiting writer by opening the read end itself.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace nimbrel::testing {

class FifoTrap {
 public:
  static constexpr char Marker[] = "FIFO-CONTENT";

  explicit FifoTrap(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path_);
    writer_ = std::thread([this] {
      // A reader that opens and closes at once must not kill the test.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // blocks until a reader
      if (fd < 0) return;
      [[maybe_unused]] ssize_t n = ::write(fd, Marker, sizeof Marker - 1);
      ::close(fd);
    });
  }
  ~FifoTrap() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (fd >= 0) ::close(fd);
  }
  FifoTrap(const FifoTrap&) = delete;
  FifoTrap& operator=(const FifoTrap&) = delete;

 private:
  std::string path_;
  std::thread writer_;
};

}  // namespace nimbrel::testing
