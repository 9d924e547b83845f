#pragma once
// UTF-8 and display-width helpers shared by the editor, the console and the
// tools. Invalid bytes are never fatal: decoding yields U+FFFD for them, one
// byte at a time, and widths count them as one column.

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character starting at s[pos]. Sets `len` to the number of bytes
// it takes (1 for an invalid byte, which decodes to U+FFFD).
char32_t Decode(std::string_view s, size_t pos, size_t* len);
// Appends the UTF-8 form of c.
void Append(std::string& out, char32_t c);

// White space as Unicode has it (the White_Space property): ASCII's, NEL,
// no-break space and the other space separators, line and paragraph
// separators.
constexpr bool IsSpace(char32_t c) {
  return (c >= '\t' && c <= '\r') || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool Valid(std::string_view s);
// Returns s with every invalid byte sequence replaced by U+FFFD.
std::string Sanitize(std::string_view s);
// Length of the longest prefix of s, at most `max` bytes, that does not end
// inside a character.
size_t CutPoint(std::string_view s, size_t max);
// Number of characters (code points; invalid bytes count one each).
size_t Count(std::string_view s);

// Display columns of one character: 2 for wide (East Asian wide and full
// width, most emoji), 0 for combining marks and other zero-width characters
// and for control characters, 1 otherwise (East Asian ambiguous included).
int CharWidth(char32_t c);
// Display columns of a whole text (control characters count 0).
int Width(std::string_view s);
// s when it takes at most `cols` columns; otherwise its longest start that
// leaves room for a closing "…", followed by "…". Empty when cols < 1. Reads
// no further than the cut, so a huge text costs no more than a short one.
std::string FitWidth(std::string_view s, int cols);

}  // namespace nimbrel::utf8
