/*
 * Passes bytes to the wrapped ostream in one write per call, adding a CR before every line feed
 * that does not follow a CR.
 */
#include "term/crlf_writer.h"

#include <string>

namespace nimbrel::term {

std::streamsize crlfWriter::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  std::string out;
  out.reserve(static_cast<size_t>(n) + 16);
  for (std::streamsize i = 0; i < n; ++i) {
    const char c = s[i];
    if (c == '\n' && !afterCR_) out += '\r';
    out += c;
    // Kept across calls, so a CR and an LF written separately still give only one CR.
    afterCR_ = c == '\r';
  }
  w.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Report everything as taken, or nothing when the writer underneath failed.
  return w ? n : 0;
}

crlfWriter::int_type crlfWriter::overflow(int_type ch) {
  // An EOF argument writes nothing and reports success.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

int crlfWriter::sync() {
  w.flush();
  return w ? 0 : -1;
}

}  // namespace nimbrel::term
