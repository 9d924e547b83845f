/*
 * Builds the parts of a chat request that both protocols share, and reads the typed members of
 * stream chunks. RawJSON compacts caller-supplied JSON and prefixes any error with a label;
 * AppendTools uses it on each tool's schema while writing the "tools" array. Each ChunkFields
 * reader peeks at the cursor's next token and fails before consuming anything of the wrong kind.
 */
#include "backend/wire.h"

#include <fmt/format.h>

#include <charconv>

#include "base/json.h"
#include "base/strings.h"

namespace nimbrel::backend {

Result<std::string> RawJSON(std::string_view raw, std::string_view what) {
  Result<std::string> r = json::CompactRaw(raw);
  if (!r) return Fail(Wrap(what, r.error()));
  return r;
}

Result<void> AppendTools(std::string& out, const std::vector<ToolSpec>& tools) {
  // With no tools the request gets no "tools" key at all, rather than an empty array.
  if (tools.empty()) return {};
  out += ",\"tools\":[";
  for (size_t i = 0; i < tools.size(); ++i) {
    const ToolSpec& t = tools[i];
    if (i > 0) out += ',';
    out += "{\"type\":\"function\",\"function\":{\"name\":";
    out += json::QuoteString(t.Name);
    if (!t.Description.empty()) {
      out += ",\"description\":";
      out += json::QuoteString(t.Description);
    }
    if (!t.Parameters.empty()) {
      auto params = RawJSON(t.Parameters, fmt::format("parameters of tool {}: ", Quote(t.Name)));
      if (!params) return Fail(params.error());
      out += ",\"parameters\":";
      out += *params;
    }
    out += "}}";
  }
  out += ']';
  return {};
}

Error ChunkFields::typeError(std::string_view field, std::string_view type) {
  return Errorf("cannot unmarshal {} into chunk field {} of type {}", c_.Kind(), field, type);
}

Result<void> ChunkFields::string(std::string_view field, std::string& out) {
  if (c_.Null()) return {};
  if (c_.Peek() != '"') return Fail(typeError(field, "string"));
  // Decode straight into out; the text is copied only when it needed no
  // decoding and so still points into the value.
  std::string_view v = c_.String(out);
  if (v.data() != out.data()) out.assign(v);
  return {};
}

Result<void> ChunkFields::integer(std::string_view field, int64_t& out) {
  if (c_.Null()) return {};
  const char c = c_.Peek();
  // Only a leading '-' or digit counts as a number here, so a quoted "5" is reported as a type
  // error.
  if (c != '-' && (c < '0' || c > '9')) return Fail(typeError(field, "int64"));
  std::string_view lit = c_.Skip();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // "1.5" parses as 1 and stops at '.', so the end check rejects it. A value too large for int64
  // sets the error code instead.
  if (ec != std::errc() || end != lit.data() + lit.size()) {
    return Fail(Errorf("cannot unmarshal number {} into chunk field {} of type int64", lit, field));
  }
  out = v;
  return {};
}

Result<void> ChunkFields::boolean(std::string_view field, bool& out) {
  if (c_.Null()) return {};
  const char c = c_.Peek();
  if (c != 't' && c != 'f') return Fail(typeError(field, "bool"));
  out = c_.Bool();
  return {};
}

}  // namespace nimbrel::backend
