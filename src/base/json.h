#pragma once
// JSON helpers over nlohmann/json that never throw. The written form used for
// the files this program stores and the bodies it sends: two spaces of
// indentation (or compact), members in insertion order, <, > and & written as
// \u003c, \u003e, \u0026, invalid UTF-8 replaced by U+FFFD.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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
// Validates raw JSON and returns it without insignificant white space, numbers
// and member order exactly as written, <, > and & escaped. Empty input gives
// an error.
Result<std::string> CompactRaw(std::string_view raw);

// Replaces <, > and & in already encoded JSON text by their \u escapes. Safe
// on whole documents: these bytes only occur inside strings.
std::string EscapeHTML(std::string_view encoded);

}  // namespace nimbrel::json
