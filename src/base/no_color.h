#pragma once
// NoColorBuf passes everything written through it to another stream buffer
// except colour and attribute changes (SGR: ESC [ params m), so honouring
// NO_COLOR takes one switch at start-up instead of a test in every place
// that colours text. Cursor moves and erases pass unchanged; a sequence split
// across writes is recognised all the same.

#include <streambuf>
#include <string>

namespace nimbrel {

class NoColorBuf : public std::streambuf {
 public:
  // out is borrowed and must outlive this buffer.
  explicit NoColorBuf(std::streambuf* out) : out_(out) {}

 protected:
  int overflow(int c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void put(char c);

  std::streambuf* out_;
  // The escape sequence seen so far, held until its last byte says whether
  // it is a colour change; empty outside a sequence.
  std::string held_;
};

}  // namespace nimbrel
