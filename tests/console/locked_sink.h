#pragma once
// lockedSink is an output stream that tests can read while the spinner's
// animation thread is still writing to it: every write and every snapshot
// takes the same lock.

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace nimbrel::console {

class lockedSink : private std::streambuf, public std::ostream {
 public:
  lockedSink() : std::ostream(this) {}

  std::string Snapshot() const {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    data_.append(s, static_cast<size_t>(n));
    return n;
  }
  std::streambuf::int_type overflow(std::streambuf::int_type c) override {
    if (c != std::streambuf::traits_type::eof()) {
      std::lock_guard lock(mu_);
      data_ += static_cast<char>(c);
    }
    return std::streambuf::traits_type::not_eof(c);
  }

  mutable std::mutex mu_;
  std::string data_;
};

}  // namespace nimbrel::console
