#pragma once
// crlfWriter lets text written for a terminal in its normal mode (plain line
// feeds) be written while the terminal is raw, where a line feed only moves
// down: every lone line feed goes out as CR LF, and CR LF stays as it is. The
// editor uses it for the header it repaints after a resize.

#include <ostream>
#include <streambuf>

namespace nimbrel::term {

class crlfWriter : public std::streambuf {
 public:
  explicit crlfWriter(std::ostream& under) : w(under) {}

  std::ostream& w;  // the writer underneath

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Whether the last byte passed on was a CR, so that a CR LF split across two
  // writes is still left alone.
  bool afterCR_ = false;
};

// An ostream over a crlfWriter, for callbacks that take a std::ostream&.
class crlfStream : public std::ostream {
 public:
  explicit crlfStream(std::ostream& w) : std::ostream(nullptr), buf_(w) { rdbuf(&buf_); }

 private:
  crlfWriter buf_;
};

}  // namespace nimbrel::term
