#pragma once
// Reading the configuration files' JSON: the document is parsed with member
// order kept, keys are matched to field names without regard to letter case
// (later members win), null leaves a field as it was, and a value of the
// wrong type is an error that names the field. Invalid UTF-8 inside strings
// becomes U+FFFD instead of failing the whole file.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace nimbrel::config {

using OrderedJson = nlohmann::ordered_json;

// Parses one whole JSON document (nothing but white space may follow it).
Result<OrderedJson> ParseDocument(std::string_view text);

// True when key names the field (a lower-case ASCII name) without regard to
// case. The Kelvin sign and the long s count as k and s, as Unicode's simple
// case folding has it.
bool KeyMatches(std::string_view key, std::string_view field);

// "cannot unmarshal <type of v> into <where> of type <want>".
Error TypeError(const OrderedJson& v, std::string_view where, std::string_view want);

// Each decoder leaves `out` unchanged for null and fails with "cannot
// unmarshal <type> into <where> of type <want>" for a wrong type.
Result<void> DecodeString(const OrderedJson& v, std::string_view where, std::string& out);
Result<void> DecodeInt64(const OrderedJson& v, std::string_view where, int64_t& out);
// Fails unless v is an object or null.
Result<void> ExpectObject(const OrderedJson& v, std::string_view where, std::string_view want);

}  // namespace nimbrel::config
