#pragma once
// Pseudo-terminal helpers for tests that drive real terminal code: a pty pair
// with a window size, an ostream that writes straight to a descriptor, a
// collector that drains the master side on a thread (so writers never block)
// and lets a test wait for some output, and termios comparison.

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

namespace nimbrel::testing {

// A pty pair. Both descriptors are closed when it goes away.
class Pty {
 public:
  // Opens a pair with the given window size; throws std::runtime_error when
  // the system has no ptys left.
  explicit Pty(int cols = 80, int rows = 24);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  // Sets the window size (a process holding the pty as its controlling
  // terminal gets SIGWINCH).
  void Resize(int cols, int rows = 24);
  // Writes bytes to the master side, as if typed; throws std::runtime_error
  // when the write fails.
  void Type(std::string_view bytes);
  void CloseMaster();
  void CloseSlave();

 private:
  int master_ = -1;
  int slave_ = -1;
};

// The terminal mode of fd; throws std::runtime_error when it cannot be read.
struct termios ModeOf(int fd);
// Whether two modes are the same in every field a program can set.
bool SameMode(const struct termios& a, const struct termios& b);

// Collects everything readable from fd on a background thread until EOF or
// an error (a pty master reads EIO once every slave is closed). The thread
// shares only the collected text, under a mutex.
class OutputCollector {
 public:
  explicit OutputCollector(int fd);
  ~OutputCollector();
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;

  // Waits until the collected text contains needle (after `from` bytes);
  // false when the timeout passes first.
  bool WaitFor(std::string_view needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(10), size_t from = 0);
  // Waits until the reading thread has ended (EOF or error).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string Text() const;

 private:
  void run();

  int fd_;
  int stopPipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool closed_ = false;
  std::thread thread_;
};

// An unbuffered ostream over a descriptor (not owned).
class FdOstream : public std::ostream {
 public:
  explicit FdOstream(int fd);

 private:
  class buf : public std::streambuf {
   public:
    explicit buf(int fd) : fd_(fd) {}

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    int fd_;
  };
  buf buf_;
};

}  // namespace nimbrel::testing
