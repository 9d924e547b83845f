#pragma once
// ReEncodeJson turns a tool call's raw JSON arguments into one compact line
// for the tool line and the approval question: no white space between
// tokens, object members ordered by key (byte order), numbers exactly as the
// model wrote them (1.50 stays 1.50), strings in standard JSON escaping with
// <, > and & left as they are. It does not validate anything else.

#include <string>
#include <string_view>

namespace nimbrel::console {

// Re-encodes the first JSON value of raw; anything after it is ignored. When
// raw does not start with a valid JSON value (or nests deeper than 1000
// levels), raw is returned unchanged. For a key given twice the last value
// wins, as in a decoded object.
std::string ReEncodeJson(std::string_view raw);

}  // namespace nimbrel::console
