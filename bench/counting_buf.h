#pragma once
// countingBuf counts what the editor writes and throws it away: the
// terminal's own cost of showing it is not ours to measure.

#include <cstddef>
#include <streambuf>

class countingBuf : public std::streambuf {
 public:
  size_t bytes = 0;

 protected:
  int_type overflow(int_type c) override {
    ++bytes;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<size_t>(n);
    return n;
  }
};
