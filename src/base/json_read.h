#pragma once
// Reading decoded JSON documents into this program's records, the same way
// everywhere: member names match field names without regard to letter case
// (later members win), null leaves a field as it was, a value of the wrong
// type is an error in one wording, and an integer that does not fit its field
// is an error too, never wrapped or clamped. It does not decide which members
// a record has: each reader walks its own fields.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace nimbrel::json {

// Parses one whole JSON document (nothing but white space may follow it),
// member order kept. Invalid UTF-8 inside strings becomes U+FFFD instead of
// failing the whole document.
Result<Ordered> ParseDocument(std::string_view text);

// Parses the first JSON value of text; what follows it is not read, as a
// stream decoder reading one value would not. Invalid UTF-8 inside strings
// becomes U+FFFD.
Result<Ordered> ParseFirstValue(std::string_view text);

// True when key names the field (a lower-case ASCII name) without regard to
// case. The Kelvin sign and the long s count as k and s, as Unicode's simple
// case folding has it.
bool KeyMatches(std::string_view key, std::string_view field);

// "cannot unmarshal <type of v> into <where> of type <want>". A number shows
// only its kind here: the value is beside the point when no number fits.
Error TypeError(const Ordered& v, std::string_view where, std::string_view want);

// Each decoder leaves `out` unchanged for null and fails with TypeError's
// wording for a wrong type.
Result<void> DecodeString(const Ordered& v, std::string_view where, std::string& out);
Result<void> DecodeBool(const Ordered& v, std::string_view where, std::string_view want, bool& out);
// An integer that fits int64. A number with a fraction or an exponent, or one
// out of range, fails as "cannot unmarshal number <as written> into <where>
// of type <want>"; `want` names the type as the caller's messages spell it.
Result<void> DecodeInt64(const Ordered& v, std::string_view where, std::string_view want,
                         int64_t& out);
inline Result<void> DecodeInt64(const Ordered& v, std::string_view where, int64_t& out) {
  return DecodeInt64(v, where, "int64", out);
}
// Fails unless v is an object or null.
Result<void> ExpectObject(const Ordered& v, std::string_view where, std::string_view want);

}  // namespace nimbrel::json
