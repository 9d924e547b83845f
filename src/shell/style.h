#pragma once
// The shell's small output vocabulary: SGR colouring, the dim and orange
// shorthands, the one-line status `notice`, and the two ways text from
// outside is made safe to show: `printable` for one-line fields that are
// measured and padded (model names, addresses, paths), `errText` for error
// messages (the console's output filter).

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/escapes.h"
#include "console/styles.h"

namespace nimbrel::shell {

// ESC "[" params "m" + s + ESC "[0m" (esc::Sgr), and the console's dim and
// orange shorthands.
inline std::string sgr(std::string_view params, std::string_view s) { return esc::Sgr(params, s); }
using console::dim;
using console::orange;

// Prints " (msg)\n" on out.
void notice(std::ostream& out, std::string_view msg);

// Returns s with invalid UTF-8 and control characters (C0, DEL, C1) replaced
// by U+FFFD, one column each, so that a field the shell did not write itself
// can neither move the cursor nor break a box or a column apart: the one-line
// field policy of base/text_filter.h.
std::string printable(std::string_view s);

// The error's text with escape sequences other than colours shown in caret
// form (Neutralize): a server's words cannot rewrite the screen.
std::string errText(const Error& e);

}  // namespace nimbrel::shell
