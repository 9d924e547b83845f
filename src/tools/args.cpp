/*
 * Decodes a tool's JSON argument text into the caller's fields. The text is parsed and must be an
 * object. Each member goes to the first field whose name matches it and is decoded by the pointer
 * type that field holds. Errors from any step pass up unchanged until DecodeArgs puts its prefix
 * on them.
 */
#include "tools/args.h"

#include <fmt/format.h>

#include "base/json_read.h"

namespace nimbrel::tools {

namespace {

Result<void> decodeField(const json::Ordered& v, const ArgField& field) {
  const std::string where = fmt::format("field \"{}\"", field.Name);
  if (auto* s = std::get_if<std::string*>(&field.Into)) return json::DecodeString(v, where, **s);
  if (auto* n = std::get_if<int64_t*>(&field.Into)) {
    return json::DecodeInt64(v, where, "integer", **n);
  }
  // Neither the string nor the int64 alternative matched, so the variant holds bool* and std::get
  // cannot throw here.
  return json::DecodeBool(v, where, "boolean", *std::get<bool*>(field.Into));
}

Result<void> decode(std::string_view raw, std::initializer_list<ArgField> fields) {
  Result<json::Ordered> doc = json::ParseDocument(raw);
  if (!doc) return Fail(doc.error());
  if (auto ok = json::ExpectObject(*doc, "arguments", "object"); !ok) return ok;
  if (doc->is_null()) return {};
  // Members are applied in document order, so a later duplicate overwrites the field set by an
  // earlier one.
  for (const auto& [key, val] : doc->items()) {
    for (const ArgField& field : fields) {
      if (!json::KeyMatches(key, field.Name)) continue;
      if (auto ok = decodeField(val, field); !ok) return ok;
      break;
    }
  }
  return {};
}

}  // namespace

Result<void> DecodeArgs(std::string_view raw, std::initializer_list<ArgField> fields) {
  if (auto ok = decode(raw, fields); !ok) return Fail(Wrap("bad arguments: ", ok.error()));
  return {};
}

}  // namespace nimbrel::tools
