#pragma once
// Small text helpers: "%q" quoting, trimming, splitting.

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// Quote returns s in double quotes with backslash escapes, the "%q" form:
// \a \b \f \n \r \t \v \\ \" for those characters, \xNN for bytes that are not
// valid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable characters;
// printable characters, non-ASCII included, stay as they are.
std::string Quote(std::string_view s);

// TrimSpace removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);

std::vector<std::string> Split(std::string_view s, char sep);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// ToLowerASCII folds A-Z only.
std::string ToLowerASCII(std::string_view s);

}  // namespace nimbrel
