#pragma once
// JSON helpers over nlohmann/json that never throw. The written form used for
// the files this program stores and the bodies it sends: two spaces of
// indentation (or compact), members in insertion order, <, > and & written as
// \u003c, \u003e, \u0026, invalid UTF-8 replaced by U+FFFD.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses a whole document. The error text reads like "unexpected end of JSON
// input" or names the offending position.
Result<Json> Parse(std::string_view text);

// The indented written form with one newline at the end.
std::string Written(const Ordered& v);
// The compact written form, no newline.
std::string Compact(const Ordered& v);
// A JSON string literal for s.
std::string QuoteString(std::string_view s);
// Replaces <, > and & in already encoded JSON text by their \u escapes. Safe
// on whole documents: these bytes only occur inside strings.
std::string EscapeHTML(std::string_view encoded);

}  // namespace nimbrel::json
