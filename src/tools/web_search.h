#pragma once
// web_search: the model's search of the internet through a SearXNG instance.
// One GET of the instance's JSON search interface per call; the top hits come
// back as a numbered Markdown list (title, address, snippet) rendered for the
// terminal by a function handed in at start-up, since the tools do not know
// the console. Read-only, so it runs without asking the user.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "tools/tool.h"

namespace nimbrel::tools {

// Turns the result Markdown into the text the model and the user get.
using MarkdownRenderer = std::function<std::string(const std::string&)>;

// The function shape the tool takes for its HTTP GET, so tests can hand in
// fakes: the whole answer, or an error in HttpClient::Get's `Get "<url>": `
// form.
using HttpGetFunc = std::function<Result<HttpReply>(const Ctx&, const std::string& url)>;

struct WebSearchOptions {
  // How long one call may take, counted from its start.
  std::chrono::milliseconds Deadline = std::chrono::seconds(20);
  // The HTTP GET; when empty, the tool's own client is used (its own pool,
  // 20 s per request, redirects followed up to 10).
  HttpGetFunc Client{};
};

class WebSearch : public Tool, public Aliaser, public Previewer {
 public:
  static constexpr int kDefaultResults = 5;
  static constexpr int kMaxResults = 10;
  static constexpr size_t kMaxSnippetBytes = 500;

  // The decoded and checked arguments.
  struct searchArgs {
    std::string Query;
    int MaxResults = kDefaultResults;  // already limited to 1..10
  };
  // One hit of the answer, as read.
  struct searxHit {
    std::string Title;
    std::string Url;
    std::string Content;
    std::string Engine;
  };

  WebSearch(std::string baseURL, MarkdownRenderer render, WebSearchOptions opts = {});

  std::string Description() const override;
  ToolOutput Execute(const Ctx& ctx, const std::string& args) override;
  std::string Name() const override { return "web_search"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
  std::vector<std::string> Aliases() const override { return {"search", "web"}; }
  // "search the web for: %s\n  via %s"; fails like Execute on bad arguments.
  Result<std::string> Preview(const Ctx& ctx, const std::string& args) override;

  const std::string& BaseURL() const { return baseURL_; }

  // Decodes the arguments: "bad arguments: %w", "query is required"; a
  // max_results of 0 or less becomes 5, one above 10 becomes 10.
  static Result<searchArgs> parse(const std::string& args);
  // BaseURL without trailing "/", then "/search?format=json&q=" and the
  // form-encoded query.
  std::string requestURL(const std::string& query) const;
  // Decodes the service's answer ("results" and, per hit, "title", "url",
  // "content", "engine"); the error is the decoder's message.
  static Result<std::vector<searxHit>> decodeResponse(std::string_view body);
  // The Markdown list of the first `limit` hits, before rendering.
  static std::string buildMarkdown(const std::vector<searxHit>& hits, int limit);

 private:
  std::string baseURL_;
  MarkdownRenderer render_;
  WebSearchOptions opts_;
  // The tool's own client when no Client was handed in; shared by
  // concurrent searches.
  std::shared_ptr<HttpClient> http_;
};

// Form encoding of one value: blanks as "+", letters, digits and "-_.~" as
// they are, every other byte as %XX.
std::string queryEscape(std::string_view s);

}  // namespace nimbrel::tools
