#pragma once
// Writer is the one door to the console's output stream. The console UI
// writes from the thread that runs the turn and the spinner draws from its
// animation thread; both go through the same Writer, whose mutex keeps their
// bytes from interleaving and keeps the stream itself free of data races.
// Each Write is flushed at once, so a frame without a line feed shows.
// Write errors are ignored: there is nowhere better to report them.

#include <mutex>
#include <ostream>
#include <string_view>

namespace nimbrel::console {

class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Write(std::string_view bytes) {
    if (bytes.empty()) return;
    std::lock_guard lock(mu_);
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

}  // namespace nimbrel::console
