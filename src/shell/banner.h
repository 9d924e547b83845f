#pragma once
// The greeting banner: a rounded two-cell box as wide as the terminal, a small
// logo on the left and, on the right, the title, the model, server and
// workspace in force, and key hints. It is rebuilt at every use from the live
// settings record, so it always names the current model and server.

#include <string>
#include <string_view>

#include "config/settings.h"

namespace nimbrel::shell {

// The banner for the usable width of standard output (term::GetSize), or for
// 80 columns when standard output is not a terminal. s may be null (empty
// model and server). No newline after the last line.
std::string Greeting(const config::Settings* s, const std::string& workspace);

// The banner for a given usable width W (the terminal's columns less two);
// W of 0 or less means 80. Every line is W columns wide unless W is below 40,
// where the right cell keeps its 12-column minimum and the box is 40 wide.
std::string greetingForWidth(const config::Settings* s, const std::string& workspace, int width);

// s when its display width is at most w; otherwise the longest leading part
// of s at most w-1 columns wide, followed by "…".
std::string truncateWidth(std::string_view s, int w);

}  // namespace nimbrel::shell
