/*
 * Decode is the one decoder here, and Valid, Sanitize, CutPoint, Count, Width and FitWidth all
 * step through text with the length it reports. Append is its inverse and encodes code points back
 * to bytes. Because an invalid sequence always reports one byte, every loop moves forward and
 * resynchronises at the next byte.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace nimbrel::utf8 {

char32_t Decode(std::string_view s, size_t pos, size_t* len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t left = s.size() - pos;
  *len = 1;
  if (left == 0) return kReplacement;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t c;
  char32_t min;
  // The lead byte gives the sequence length and payload bits. min is the smallest value that needs
  // that length, so C0 80 decodes to 0, below 0x80, and is rejected as overlong.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    // Stray continuation bytes and F8 to FF land here.
    return kReplacement;
  }
  // A sequence cut off by the end consumes only its lead byte.
  if (left < n) return kReplacement;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  *len = n;
  return c;
}

void Append(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF are written as U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (Decode(s, i, &len) == kReplacement && len == 1 &&
        static_cast<unsigned char>(s[i]) >= 0x80) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string Sanitize(std::string_view s) {
  // Valid input is copied unchanged without a second pass.
  if (Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = Decode(s, i, &len);
    if (len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) c = kReplacement;
    // ASCII is copied as it is. A valid multi-byte character is re-encoded, and an invalid byte,
    // now U+FFFD, is written as EF BF BD.
    if (len > 1 || c != static_cast<unsigned char>(s[i])) {
      Append(out, c);
    } else {
      out += s[i];
    }
    i += len;
  }
  return out;
}

size_t CutPoint(std::string_view s, size_t max) {
  if (max >= s.size()) return s.size();
  size_t cut = max;
  // Step back over continuation bytes to the start of the character that
  // straddles the limit; stop after three, since no character is longer.
  for (int steps = 0; steps < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
       ++steps) {
    --cut;
  }
  // The start is still unknown after stepping back three bytes, or at position 0.
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) return max;
  size_t len;
  Decode(s, cut, &len);
  // Keep the character at cut only if it ends within max. For "\xC3\xA9\xA9" with max 2, cut steps
  // back to 0, the character there ends at 2, and the result is 2.
  return cut + len <= max ? cut + len : cut;
}

size_t Count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    Decode(s, i, &len);
    i += len;
  }
  return n;
}

int CharWidth(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c < 0x7F) return 1;
  // utf8proc_charwidth treats East Asian ambiguous characters as one column,
  // which is what most terminals do in non-CJK locales.
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  if (w < 0) return 1;
  return w > 2 ? 2 : w;
}

int Width(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    w += CharWidth(Decode(s, i, &len));
    i += len;
  }
  return w;
}

std::string FitWidth(std::string_view s, int cols) {
  if (cols < 1) return "";
  int w = 0;
  size_t cut = 0;  // where the text is cut if it turns out too wide
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int cw = CharWidth(Decode(s, i, &len));
    // With cols 3, "abcd" stops at d with cut 2 and gives "ab…". "日本" gives "日…", which is three
    // columns.
    if (w + cw > cols) return std::string(s.substr(0, cut)) + "…";
    w += cw;
    i += len;
    // The cut keeps one column for the ellipsis.
    if (w <= cols - 1) cut = i;
  }
  return std::string(s);
}

}  // namespace nimbrel::utf8
