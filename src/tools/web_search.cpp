#include "tools/web_search.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/text_filter.h"
#include "base/utf8.h"

namespace nimbrel::tools {

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kDescription =
    "Search the internet via SearXNG and return the top results (title, URL, snippet). Use for "
    "current information, documentation, and facts not in the workspace.";

constexpr std::string_view kSchema =
    R"j({"type":"object","properties":{"query":{"type":"string","description":"The search query"},)j"
    R"j("max_results":{"type":"integer","description":"Maximum results to return (1-10, default 5)"}},)j"
    R"j("required":["query"]})j";

// The time-out of a client the tool makes for itself.
constexpr std::chrono::seconds kClientTimeout{20};

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// White space (Unicode's, not only ASCII) removed at both ends.
std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  size_t end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t c = utf8::Decode(s, i, &len);
    if (!isSpace(c)) {
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

// Text from the web goes to the model and to the terminal: control
// characters other than tab and newline (escape sequences, carriage returns,
// C1 controls) are dropped so a page title cannot move the cursor, retitle
// the window or write to the clipboard (base/text_filter.h).
std::string plainText(std::string_view s) { return StripControls(s); }

// Keys match field names without regard to case (the Kelvin sign and the
// long s fold to k and s).
bool keyMatches(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char want : field) {
    if (i >= key.size()) return false;
    size_t len;
    const char32_t c = utf8::Decode(key, i, &len);
    i += len;
    char32_t folded = c;
    if (c >= 'A' && c <= 'Z') folded = c - 'A' + 'a';
    if (c == 0x212A) folded = 'k';
    if (c == 0x017F) folded = 's';
    if (folded != static_cast<unsigned char>(want)) return false;
  }
  return i == key.size();
}

std::string_view typeName(const OrderedJson& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error typeError(const OrderedJson& v, std::string_view where, std::string_view want) {
  const std::string shown = v.is_number() ? "number " + v.dump() : std::string(typeName(v));
  return Errorf("cannot unmarshal {} into {} of type {}", shown, where, want);
}

// null leaves the field as it is.
Result<void> decodeString(const OrderedJson& v, std::string_view where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(typeError(v, where, "string"));
  out = v.get<std::string>();
  return {};
}

Result<void> decodeInt(const OrderedJson& v, std::string_view where, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return Fail(typeError(v, where, "int"));
}

// The parser's description without its "[json.exception...] " prefix.
std::string parseMessage(const std::string& what) {
  const size_t pos = what.find("] ");
  return pos == std::string::npos ? what : what.substr(pos + 2);
}

// Builds the DOM like nlohmann's own parser and keeps the error's text.
struct firstValueSax : nlohmann::detail::json_sax_dom_parser<OrderedJson> {
  explicit firstValueSax(OrderedJson& into)
      : nlohmann::detail::json_sax_dom_parser<OrderedJson>(into, /*allow_exceptions=*/false) {}
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    message = parseMessage(ex.what());
    return nlohmann::detail::json_sax_dom_parser<OrderedJson>::parse_error(pos, token, ex);
  }
  std::string message;
};

// Parses the first JSON value of text; what follows it is not read, as a
// stream decoder reading one value would not.
Result<OrderedJson> parseFirstValue(std::string_view text) {
  if (trimSpace(text).empty()) return Fail("unexpected end of JSON input");
  const std::string clean = utf8::Sanitize(text);
  OrderedJson root;
  firstValueSax sax(root);
  const bool ok = OrderedJson::sax_parse(clean, &sax, OrderedJson::input_format_t::json,
                                         /*strict=*/false);
  if (!ok || root.is_discarded()) {
    return Fail(sax.message.empty() ? std::string("invalid JSON") : sax.message);
  }
  return root;
}

}  // namespace

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

WebSearch::WebSearch(std::string baseURL, MarkdownRenderer render, WebSearchOptions opts)
    : baseURL_(std::move(baseURL)), render_(std::move(render)), opts_(std::move(opts)) {}

std::string WebSearch::Description() const { return std::string(kDescription); }

std::string WebSearch::Schema() const { return std::string(kSchema); }

Result<WebSearch::searchArgs> WebSearch::parse(const std::string& args) {
  auto bad = [](const Error& cause) { return Fail(Wrap("bad arguments: ", cause)); };
  const std::string clean = utf8::Sanitize(args);
  OrderedJson doc = OrderedJson::parse(clean, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    auto described = json::Parse(clean);
    return bad(described ? Error("invalid JSON") : described.error());
  }
  if (!doc.is_null() && !doc.is_object()) return bad(typeError(doc, "arguments", "object"));
  std::string query;
  int64_t maxResults = 0;
  if (doc.is_object()) {
    for (const auto& [key, val] : doc.items()) {
      Result<void> ok;
      if (keyMatches(key, "query")) {
        ok = decodeString(val, "\"query\"", query);
      } else if (keyMatches(key, "max_results")) {
        ok = decodeInt(val, "\"max_results\"", maxResults);
      }
      if (!ok) return bad(ok.error());
    }
  }
  if (trimSpace(query).empty()) return Fail("query is required");
  searchArgs out;
  out.Query = std::move(query);
  if (maxResults <= 0) {
    out.MaxResults = kDefaultResults;
  } else if (maxResults > kMaxResults) {
    out.MaxResults = kMaxResults;
  } else {
    out.MaxResults = static_cast<int>(maxResults);
  }
  return out;
}

std::string WebSearch::requestURL(const std::string& query) const {
  std::string base = baseURL_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Parameters sorted by name: format, then q.
  return base + "/search?format=json&q=" + queryEscape(query);
}

Result<std::vector<WebSearch::searxHit>> WebSearch::decodeResponse(std::string_view body) {
  auto doc = parseFirstValue(body);
  if (!doc) return Fail(doc.error());
  std::vector<searxHit> hits;
  if (doc->is_null()) return hits;
  if (!doc->is_object()) return Fail(typeError(*doc, "response", "object"));
  for (const auto& [key, val] : doc->items()) {
    if (!keyMatches(key, "results")) continue;
    if (val.is_null()) {
      hits.clear();
      continue;
    }
    if (!val.is_array()) return Fail(typeError(val, "\"results\"", "array"));
    hits.clear();
    hits.reserve(val.size());
    for (const auto& item : val) {
      searxHit hit;
      // A null hit is an empty one, as decoding null into a record changes
      // nothing.
      if (!item.is_null() && !item.is_object()) {
        return Fail(typeError(item, "\"results\"", "object"));
      }
      if (item.is_object()) {
        for (const auto& [k, v] : item.items()) {
          Result<void> ok;
          if (keyMatches(k, "title")) {
            ok = decodeString(v, "\"results.title\"", hit.Title);
          } else if (keyMatches(k, "url")) {
            ok = decodeString(v, "\"results.url\"", hit.Url);
          } else if (keyMatches(k, "content")) {
            ok = decodeString(v, "\"results.content\"", hit.Content);
          } else if (keyMatches(k, "engine")) {
            ok = decodeString(v, "\"results.engine\"", hit.Engine);
          }
          if (!ok) return Fail(ok.error());
        }
      }
      hits.push_back(std::move(hit));
    }
  }
  return hits;
}

std::string WebSearch::buildMarkdown(const std::vector<searxHit>& hits, int limit) {
  std::string md = "## Search Results\n";
  const size_t n = std::min(hits.size(), static_cast<size_t>(std::max(limit, 0)));
  for (size_t i = 0; i < n; ++i) {
    const searxHit& h = hits[i];
    md += fmt::format("{}. ***{}*** \u2014 {}\n", i + 1, plainText(trimSpace(h.Title)),
                      plainText(trimSpace(h.Url)));
    std::string snippet = plainText(trimSpace(h.Content));
    if (snippet.empty()) continue;
    if (snippet.size() > kMaxSnippetBytes) {
      // Cut on a character boundary so the text stays valid UTF-8.
      snippet.resize(utf8::CutPoint(snippet, kMaxSnippetBytes));
      snippet += "\u2026";
    }
    md += fmt::format("   {}\n  \n  \n", snippet);
  }
  return md;
}

Result<std::string> WebSearch::Preview(const Ctx& /*ctx*/, const std::string& args) {
  auto a = parse(args);
  if (!a) return Fail(a.error());
  return fmt::format("search the web for: {}\n  via {}", a->Query, baseURL_);
}

ToolOutput WebSearch::Execute(const Ctx& ctx, const std::string& args) {
  auto fail = [](Error e) { return ToolOutput{std::string(), std::move(e)}; };
  auto a = parse(args);
  if (!a) return fail(a.error());
  if (trimSpace(baseURL_).empty()) return fail(Error("no SearXNG URL configured"));
  const std::string url = requestURL(a->Query);

  // The call's own deadline, released when it returns.
  const Ctx reqCtx = Context::WithTimeout(ctx, opts_.Deadline);
  if (auto ok = CheckRequestURL(url); !ok) return fail(ok.error());
  Result<HttpResponse> resp = opts_.Client
                                  ? opts_.Client(reqCtx, url)
                                  : HttpGet(reqCtx, url, HttpGetOptions{.Timeout = kClientTimeout});
  reqCtx->Cancel();
  if (!resp) return fail(Wrap("searxng request failed: ", resp.error()));
  if (resp->Status != 200) {
    return fail(
        Errorf("searxng returned {} (is JSON output enabled in settings.yml?)", resp->StatusText));
  }
  auto hits = decodeResponse(resp->Body);
  if (!hits) return fail(Wrap("decoding searxng response: ", hits.error()));
  if (hits->empty()) return ToolOutput{"No results.", std::nullopt};
  const std::string md = buildMarkdown(*hits, a->MaxResults);
  return ToolOutput{render_ ? render_(md) : md, std::nullopt};
}

}  // namespace nimbrel::tools
