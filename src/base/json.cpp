#include "base/json.h"

#include <fmt/format.h>

namespace nimbrel::json {

namespace {

std::string dumpSafe(const Ordered& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::string EscapeHTML(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (char c : encoded) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<Json> Parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Re-run with exceptions to obtain the parser's own description.
    try {
      [[maybe_unused]] Json ignored = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
      std::string what = e.what();
      // nlohmann prefixes "[json.exception.parse_error.101] parse error at ...".
      if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
      return Fail(std::move(what));
    }
    return Fail("invalid JSON");
  }
  return v;
}

std::string Written(const Ordered& v) { return EscapeHTML(dumpSafe(v, 2)) + "\n"; }

std::string Compact(const Ordered& v) { return EscapeHTML(dumpSafe(v, -1)); }

std::string QuoteString(std::string_view s) { return EscapeHTML(dumpSafe(Ordered(s), -1)); }

}  // namespace nimbrel::json
