/*
 * Runs a web search through a SearXNG server and returns its results as Markdown. The model's
 * arguments are checked and the result count clamped, then a GET URL for the server's JSON output
 * is built from the base URL and query. The reply is fetched through the client in the options
 * when one is given, or else through a client the tool makes for itself, which also caps the
 * reply's size. The JSON is decoded into hits, and the first few become a numbered list whose text
 * is trimmed and stripped of control characters. Preview makes no request and only echoes the
 * query and server.
 */
#include "tools/web_search.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/json_read.h"
#include "base/text_filter.h"
#include "base/utf8.h"
#include "tools/args.h"

namespace nimbrel::tools {

namespace {

using json::KeyMatches;
using json::TypeError;

constexpr std::string_view kDescription =
    "Search the internet via SearXNG and return the top results (title, URL, snippet). Use for "
    "current information, documentation, and facts not in the workspace.";

constexpr std::string_view kSchema =
    R"j({"type":"object","properties":{"query":{"type":"string","description":"The search query"},)j"
    R"j("max_results":{"type":"integer","description":"Maximum results to return (1-10, default 5)"}},)j"
    R"j("required":["query"]})j";

// The time-out of the client the tool makes for itself, and the largest
// answer it reads.
constexpr std::chrono::seconds kClientTimeout{20};
// 32 << 20 is 33,554,432 bytes (32 MiB); only the tool's own client enforces this limit.
constexpr size_t kMaxBodyBytes = size_t{32} << 20;

// White space (Unicode's, not only ASCII) removed at both ends.
std::string_view trimSpace(std::string_view s) {
  // begin marks where the first non-space character starts and end where the last one stops, so "
  // ab " yields begin 2, end 4, "ab". If every character is space, or s is empty, nothing is
  // marked and an empty view is returned.
  size_t begin = 0;
  size_t end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t c = utf8::Decode(s, i, &len);
    if (!utf8::IsSpace(c)) {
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

}  // namespace

// Bytes outside A–Z, a–z, 0–9 and "-_.~" are encoded one byte at a time in upper-case hex, and a
// space becomes "+". For example, "a b/é" becomes "a+b%2F%C3%A9". The reserve covers the worst
// case, where every byte grows to three.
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
    : baseURL_(std::move(baseURL)), render_(std::move(render)), opts_(std::move(opts)) {
  // http_ is made only when no client was injected, and Execute uses opts_.Client whenever it is
  // set, so the null http_ is never reached.
  if (!opts_.Client) {
    http_ = std::make_shared<HttpClient>(
        HttpOptions{.Timeout = kClientTimeout, .AcceptEncoding = true});
  }
}

std::string WebSearch::Description() const { return std::string(kDescription); }

std::string WebSearch::Schema() const { return std::string(kSchema); }

Result<WebSearch::searchArgs> WebSearch::parse(const std::string& args) {
  std::string query;
  int64_t maxResults = 0;
  if (auto ok = DecodeArgs(args, {{"query", &query}, {"max_results", &maxResults}}); !ok) {
    return Fail(ok.error());
  }
  // A query of only Unicode white space is refused, but the query is kept untrimmed and sent as it
  // was typed.
  if (trimSpace(query).empty()) return Fail("query is required");
  searchArgs out;
  out.Query = std::move(query);
  // Zero or a negative value takes the default and values above the maximum are capped. The
  // narrowing to int happens only after this range check.
  if (maxResults <= 0) {
    out.MaxResults = kDefaultResults;
  } else if (maxResults > kMaxResults) {
    out.MaxResults = kMaxResults;
  } else {
    out.MaxResults = static_cast<int>(maxResults);
  }
  return out;
}

// Trailing slashes are dropped so the path joins with a single "/", and the query is escaped
// before being appended.
std::string WebSearch::requestURL(const std::string& query) const {
  std::string base = baseURL_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Parameters sorted by name: format, then q.
  return base + "/search?format=json&q=" + queryEscape(query);
}

// Only the first JSON value of the body is read, and a null document means no hits. Each key that
// KeyMatches accepts as "results" replaces the hits gathered so far, so the last one wins, and a
// null value there clears them. Other keys are ignored.
Result<std::vector<WebSearch::searxHit>> WebSearch::decodeResponse(std::string_view body) {
  auto doc = json::ParseFirstValue(body);
  if (!doc) return Fail(doc.error());
  std::vector<searxHit> hits;
  if (doc->is_null()) return hits;
  if (!doc->is_object()) return Fail(TypeError(*doc, "response", "object"));
  for (const auto& [key, val] : doc->items()) {
    if (!KeyMatches(key, "results")) continue;
    if (val.is_null()) {
      hits.clear();
      continue;
    }
    if (!val.is_array()) return Fail(TypeError(val, "\"results\"", "array"));
    hits.clear();
    hits.reserve(val.size());
    for (const auto& item : val) {
      searxHit hit;
      // A null hit is an empty one, as decoding null into a record changes
      // nothing.
      if (!item.is_null() && !item.is_object()) {
        return Fail(TypeError(item, "\"results\"", "object"));
      }
      if (item.is_object()) {
        for (const auto& [k, v] : item.items()) {
          Result<void> ok;
          if (KeyMatches(k, "title")) {
            ok = json::DecodeString(v, "\"results.title\"", hit.Title);
          } else if (KeyMatches(k, "url")) {
            ok = json::DecodeString(v, "\"results.url\"", hit.Url);
          } else if (KeyMatches(k, "content")) {
            ok = json::DecodeString(v, "\"results.content\"", hit.Content);
          } else if (KeyMatches(k, "engine")) {
            ok = json::DecodeString(v, "\"results.engine\"", hit.Engine);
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
  // A negative limit counts as zero. With 12 hits and a limit of 5, entries 1 to 5 are written.
  const size_t n = std::min(hits.size(), static_cast<size_t>(std::max(limit, 0)));
  for (size_t i = 0; i < n; ++i) {
    const searxHit& h = hits[i];
    md += fmt::format("{}. ***{}*** \u2014 {}\n", i + 1, plainText(trimSpace(h.Title)),
                      plainText(trimSpace(h.Url)));
    std::string snippet = plainText(trimSpace(h.Content));
    // A hit with no snippet gets only its title line.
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
  // The base URL is checked after the arguments, so argument errors are reported first.
  if (trimSpace(baseURL_).empty()) return fail(Error("no SearXNG URL configured"));
  const std::string url = requestURL(a->Query);

  // The call's own deadline, released when it returns.
  const Ctx reqCtx = Context::WithTimeout(ctx, opts_.Deadline);
  if (auto ok = NewRequest("GET", url); !ok) return fail(ok.error());
  Result<HttpReply> resp =
      opts_.Client ? opts_.Client(reqCtx, url) : http_->Get(reqCtx, url, kMaxBodyBytes);
  // Cancelling right after the call releases the deadline on success and on failure alike.
  reqCtx->Cancel();
  if (!resp) return fail(Wrap("searxng request failed: ", resp.error()));
  // Any status other than 200 fails and reports the server's status text.
  if (resp->Status != 200) {
    return fail(
        Errorf("searxng returned {} (is JSON output enabled in settings.yml?)", resp->StatusText));
  }
  auto hits = decodeResponse(resp->Body);
  if (!hits) return fail(Wrap("decoding searxng response: ", hits.error()));
  // An empty result list gives the plain text "No results." rather than an empty heading.
  if (hits->empty()) return ToolOutput{"No results.", std::nullopt};
  const std::string md = buildMarkdown(*hits, a->MaxResults);
  // When no renderer is set, the Markdown is returned as it is.
  return ToolOutput{render_ ? render_(md) : md, std::nullopt};
}

}  // namespace nimbrel::tools
