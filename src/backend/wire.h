#pragma once
// Pieces of the wire formats that Ollama's protocol and the OpenAI protocol
// share, kept once so the two cannot drift: the "tools" array of a chat
// request (the same in both), raw JSON checked on its way out, and the typed
// reading of a stream chunk's members with one wording for type errors.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/types.h"
#include "base/error.h"
#include "base/json_scan.h"

namespace nimbrel::backend {

// raw without insignificant white space, or its error wrapped in what.
Result<std::string> RawJSON(std::string_view raw, std::string_view what);

// Appends ,"tools":[...] (one {"type":"function","function":{...}} per
// tool, "description" and "parameters" left out when empty); nothing when
// there are no tools. Fails when a schema is not valid JSON.
Result<void> AppendTools(std::string& out, const std::vector<ToolSpec>& tools);

// The members of one chunk that a stream decoder reads, over a value the
// scanner has checked, or over text a checking walk reads and checks in the
// same pass. Null leaves a field as it was; a value of another
// type fails as "cannot unmarshal <kind> into chunk field <field> of type
// <type>"; an integer that does not fit int64 fails with its digits.
class ChunkFields {
 public:
  // With checking set, the value is one nobody has checked: the walk
  // checks it on the way (Ok() tells whether it was a whole, valid value).
  ChunkFields(std::string_view value, bool checking)
      : c_(checking ? json::Cursor::Checking(value) : json::Cursor(value)) {}

  bool Ok() const { return c_.Ok(); }
  // Where the value ended.
  size_t Offset() const { return c_.Offset(); }

 protected:
  Error typeError(std::string_view field, std::string_view type);
  Result<void> string(std::string_view field, std::string& out);
  Result<void> integer(std::string_view field, int64_t& out);
  Result<void> boolean(std::string_view field, bool& out);

  json::Cursor c_;
};

}  // namespace nimbrel::backend
