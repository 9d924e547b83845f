#pragma once
// DecodeArgs reads the model's raw JSON arguments into a tool's fields, the
// same way for every tool: the arguments must be a JSON object (or null);
// member names match field names without regard to letter case, the last of
// several wins, members no field names are ignored, and a missing or null
// member leaves its field as it was. It checks types only: whether a field is
// required, and what an empty one means, is each tool's business.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace nimbrel::tools {

// One argument a tool reads: the property name of its schema and the field
// that receives the value. An integer that does not fit int64 is refused.
struct ArgField {
  std::string_view Name;
  std::variant<std::string*, int64_t*, bool*> Into;
};

// Decodes raw into fields. Every failure (not JSON, not an object, a value of
// the wrong type) reads "bad arguments: " and the decoder's message, such as
// "bad arguments: cannot unmarshal number into field \"path\" of type string".
Result<void> DecodeArgs(std::string_view raw, std::initializer_list<ArgField> fields);

}  // namespace nimbrel::tools
