#pragma once
// Every control sequence the program writes to the terminal, by name, and the
// one SGR (colour and attribute) helper. The sequences are the common ANSI /
// xterm set that every terminal this program supports understands. The two
// queries at the end are the only sequences that make the terminal answer;
// term/bg_query reads the answers.

#include <string>
#include <string_view>

namespace nimbrel::esc {

// The escape byte that starts every sequence.
inline constexpr char kEsc = '\x1b';
// The Control Sequence Introducer: ESC "[" opens every sequence below.
inline constexpr std::string_view kCsi = "\x1b[";

// Moves the cursor to the start of the line without erasing anything.
inline constexpr std::string_view kCarriageReturn = "\r";
// Erases from the cursor to the end of the line (EL 0).
inline constexpr std::string_view kEraseLine = "\x1b[K";
// Erases from the cursor to the end of the screen (ED 0).
inline constexpr std::string_view kEraseBelow = "\x1b[J";
// Moves the cursor to the top left corner (CUP with no arguments).
inline constexpr std::string_view kCursorHome = "\x1b[H";
// Erases the whole visible screen (ED 2); the cursor stays where it is.
inline constexpr std::string_view kEraseScreen = "\x1b[2J";
// Erases the scrollback buffer (ED 3, an xterm extension).
inline constexpr std::string_view kEraseScrollback = "\x1b[3J";
// Pushes the keyboard protocol with "disambiguate escape codes" (flag 1) on
// the terminal's stack, so keys such as Shift+Enter arrive as CSI-u
// sequences. Terminals that do not know the protocol ignore it.
inline constexpr std::string_view kPushKeyboardProtocol = "\x1b[>1u";
// Pops the entry kPushKeyboardProtocol pushed, restoring the terminal's keys.
inline constexpr std::string_view kPopKeyboardProtocol = "\x1b[<u";
// Resets every SGR attribute (colour, bold, dim, underline...).
inline constexpr std::string_view kSgrReset = "\x1b[0m";
// Asks for the background colour (OSC 11 with "?", ended by ST); xterm,
// kitty, rxvt-unicode and most others answer "ESC ] 11 ; rgb:R/G/B" + ST/BEL.
inline constexpr std::string_view kQueryBackground = "\x1b]11;?\x1b\\";
// Asks for the primary device attributes (DA1), which virtually every
// terminal answers: sent after a query, its answer says no other is coming.
inline constexpr std::string_view kQueryDeviceAttributes = "\x1b[c";

namespace detail {
inline std::string csi(int n, char final) {
  std::string out(kCsi);
  out += std::to_string(n);
  out += final;
  return out;
}
}  // namespace detail

// Moves the cursor n rows up, staying in its column (CUU).
inline std::string CursorUp(int n) { return detail::csi(n, 'A'); }
// Moves the cursor n columns right (CUF).
inline std::string CursorForward(int n) { return detail::csi(n, 'C'); }
// Moves the cursor n rows up to the start of that line (CPL).
inline std::string CursorPrevLine(int n) { return detail::csi(n, 'F'); }

// Switches to the SGR attributes params ("2", "38;5;215"): CSI params "m".
inline std::string SgrOn(std::string_view params) {
  std::string out(kCsi);
  out += params;
  out += 'm';
  return out;
}

// text between SgrOn(params) and kSgrReset. Callers filter text from outside
// beforehand; nothing here looks at it.
inline std::string Sgr(std::string_view params, std::string_view text) {
  std::string out;
  out.reserve(params.size() + text.size() + 8);
  out += kCsi;
  out += params;
  out += 'm';
  out += text;
  out += kSgrReset;
  return out;
}

}  // namespace nimbrel::esc
