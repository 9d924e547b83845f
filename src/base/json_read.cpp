#include "base/json_read.h"

#include <fmt/format.h>

#include <limits>

#include "base/utf8.h"

namespace nimbrel::json {

namespace {

// The JSON type name of a value as the error texts print it.
std::string_view typeName(const Ordered& v) {
  switch (v.type()) {
    case Ordered::value_t::string:
      return "string";
    case Ordered::value_t::boolean:
      return "bool";
    case Ordered::value_t::number_integer:
    case Ordered::value_t::number_unsigned:
    case Ordered::value_t::number_float:
      return "number";
    case Ordered::value_t::array:
      return "array";
    case Ordered::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// The parser's description without its "[json.exception...] " prefix.
std::string parseMessage(const std::string& what) {
  const size_t pos = what.find("] ");
  return pos == std::string::npos ? what : what.substr(pos + 2);
}

// Builds the tree like nlohmann's own parser and keeps the error's text.
struct firstValueSax : nlohmann::detail::json_sax_dom_parser<Ordered> {
  explicit firstValueSax(Ordered& into)
      : nlohmann::detail::json_sax_dom_parser<Ordered>(into, /*allow_exceptions=*/false) {}
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    message = parseMessage(ex.what());
    return nlohmann::detail::json_sax_dom_parser<Ordered>::parse_error(pos, token, ex);
  }
  std::string message;
};

}  // namespace

Error TypeError(const Ordered& v, std::string_view where, std::string_view want) {
  return Errorf("cannot unmarshal {} into {} of type {}", typeName(v), where, want);
}

Result<Ordered> ParseDocument(std::string_view text) {
  // Invalid bytes can only be meaningful inside strings; outside them the
  // replacement character is still a syntax error.
  const std::string clean = utf8::Sanitize(text);
  Ordered doc = Ordered::parse(clean, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) return doc;
  // The same parse through the shared helper gives the parser's description.
  auto described = Parse(clean);
  if (!described) return Fail(described.error());
  return Fail("invalid JSON");
}

Result<Ordered> ParseFirstValue(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  const std::string clean = utf8::Sanitize(text);
  Ordered root;
  firstValueSax sax(root);
  const bool ok = Ordered::sax_parse(clean, &sax, Ordered::input_format_t::json, /*strict=*/false);
  if (!ok || root.is_discarded()) {
    return Fail(sax.message.empty() ? std::string("invalid JSON") : sax.message);
  }
  return root;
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

Result<void> DecodeString(const Ordered& v, std::string_view where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, where, "string"));
  out = v.get<std::string>();
  return {};
}

Result<void> DecodeBool(const Ordered& v, std::string_view where, std::string_view want,
                        bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(TypeError(v, where, want));
  out = v.get<bool>();
  return {};
}

Result<void> DecodeInt64(const Ordered& v, std::string_view where, std::string_view want,
                         int64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(TypeError(v, where, want));
  // The parser keeps non-negative integers as unsigned: test that kind first,
  // because asking an unsigned 2^64-1 for an int64 would give -1.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return Fail(Errorf("cannot unmarshal number {} into {} of type {}", v.dump(), where, want));
}

Result<void> ExpectObject(const Ordered& v, std::string_view where, std::string_view want) {
  if (v.is_null() || v.is_object()) return {};
  return Fail(TypeError(v, where, want));
}

}  // namespace nimbrel::json
