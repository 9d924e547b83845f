#include "config/json_fields.h"

#include <fmt/format.h>

#include <limits>

#include "base/json.h"
#include "base/utf8.h"

namespace nimbrel::config {

namespace {

// The JSON type name of a value as the error texts print it.
std::string_view typeName(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::boolean: return "bool";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
    case OrderedJson::value_t::number_float: return "number";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::object: return "object";
    default: return "null";
  }
}

}  // namespace

Error TypeError(const OrderedJson& v, std::string_view where, std::string_view want) {
  std::string shown(typeName(v));
  // Numbers that do not fit name themselves, so "1.5" or "1e3" is clear.
  if (v.is_number()) shown = "number " + v.dump();
  return Errorf("cannot unmarshal {} into {} of type {}", shown, where, want);
}

Result<OrderedJson> ParseDocument(std::string_view text) {
  // Invalid bytes can only be meaningful inside strings; outside them the
  // replacement character is still a syntax error.
  const std::string clean = utf8::Sanitize(text);
  OrderedJson doc = OrderedJson::parse(clean, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) return doc;
  // The same parse through the shared helper gives the parser's description.
  auto described = json::Parse(clean);
  if (!described) return Fail(described.error());
  return Fail("invalid JSON");
}

bool KeyMatches(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char want : field) {
    if (i >= key.size()) return false;
    size_t len;
    const char32_t c = utf8::Decode(key, i, &len);
    i += len;
    char32_t folded = c;
    if (c >= 'A' && c <= 'Z') folded = c - 'A' + 'a';
    if (c == 0x212A) folded = 'k';  // KELVIN SIGN
    if (c == 0x017F) folded = 's';  // LATIN SMALL LETTER LONG S
    if (folded != static_cast<unsigned char>(want)) return false;
  }
  return i == key.size();
}

Result<void> DecodeString(const OrderedJson& v, std::string_view where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, where, "string"));
  out = v.get<std::string>();
  return {};
}

Result<void> DecodeInt64(const OrderedJson& v, std::string_view where, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  return Fail(TypeError(v, where, "int64"));
}

Result<void> ExpectObject(const OrderedJson& v, std::string_view where, std::string_view want) {
  if (v.is_null() || v.is_object()) return {};
  return Fail(TypeError(v, where, want));
}

}  // namespace nimbrel::config
