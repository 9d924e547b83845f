#pragma once
// The four colours the console puts around its own words: tool lines, results,
// notices, the spinner and diff lines. Each wraps a text in one SGR sequence
// and a reset; none of them filters the text, which callers do beforehand
// when it comes from outside.

#include <string>
#include <string_view>

#include "base/escapes.h"

namespace nimbrel::console {

inline constexpr std::string_view kReset = esc::kSgrReset;

inline std::string styled(std::string_view sgr, std::string_view text) {
  return esc::Sgr(sgr, text);
}

// Colour 215 of the 256-colour palette.
inline std::string orange(std::string_view text) { return styled("38;5;215", text); }
inline std::string dim(std::string_view text) { return styled("2", text); }
inline std::string green(std::string_view text) { return styled("32", text); }
inline std::string red(std::string_view text) { return styled("31", text); }

}  // namespace nimbrel::console
