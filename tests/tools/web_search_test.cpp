#include "tools/web_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/searxng_standin.h"
#include "tools/registry.h"

namespace nimbrel::tools {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::SearxHit;
using nimbrel::testing::SearxngStandin;
using nimbrel::testing::SearxScript;

std::string identity(const std::string& md) { return md; }

// Runs the tool against `base` and returns its output.
ToolOutput run(const std::string& base, const std::string& args, WebSearchOptions opts = {}) {
  WebSearch tool(base, identity, std::move(opts));
  return tool.Execute(Context::Background(), args);
}

std::string errText(const ToolOutput& out) { return out.Err ? out.Err->Message() : "(no error)"; }

std::vector<SearxHit> hits(int n) {
  std::vector<SearxHit> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back({"Title " + std::to_string(i), "https://e.com/" + std::to_string(i),
                   "snippet " + std::to_string(i)});
  }
  return out;
}

// The number of numbered list items in the result.
int listed(const std::string& md) {
  int n = 0;
  for (size_t pos = 0; (pos = md.find(" ***", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

TEST(WebSearch, RequestAddress) {
  SearxngStandin server(SearxScript{.hits = hits(1)});
  struct Case {
    std::string base;  // appended to the server's address
    std::string query;
    std::string wantPath;
    std::string wantQuery;
  };
  const Case kCases[] = {
      {"", "golang generics", "/search", "format=json&q=golang+generics"},
      {"/", "a b&c", "/search", "format=json&q=a+b%26c"},
      {"///", "a+b=c?d/e", "/search", "format=json&q=a%2Bb%3Dc%3Fd%2Fe"},
      {"/searx/", "\xC3\xBC~-_.x", "/searx/search", "format=json&q=%C3%BC~-_.x"},
      {"", "#1 @home: \"quoted\"", "/search", "format=json&q=%231+%40home%3A+%22quoted%22"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base + " " + c.query);
    const size_t before = server.Requests().size();
    run(server.URL() + c.base, nlohmann::json{{"query", c.query}}.dump());
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().path, c.wantPath);
    EXPECT_EQ(reqs.back().query, c.wantQuery);
  }
}

TEST(WebSearch, BuildsTheMarkdownBeforeRendering) {
  SearxngStandin server(SearxScript{.hits = {
                                        {"  Go Generics \n", " https://go.dev/doc ", "An intro."},
                                        {"No snippet", "https://b.example", std::nullopt},
                                        {"Blank snippet", "https://c.example", " \t\n "},
                                    }});
  std::string seen;
  WebSearch tool(server.URL(), [&](const std::string& md) {
    seen = md;
    return "<rendered>";
  });
  ToolOutput out = tool.Execute(Context::Background(), R"({"query":"go"})");
  ASSERT_FALSE(out.Err) << errText(out);
  EXPECT_EQ(out.Text, "<rendered>");
  EXPECT_EQ(seen,
            "## Search Results\n"
            "1. ***Go Generics*** \u2014 https://go.dev/doc\n"
            "   An intro.\n  \n  \n"
            "2. ***No snippet*** \u2014 https://b.example\n"
            "3. ***Blank snippet*** \u2014 https://c.example\n");
}

TEST(WebSearch, ResultLimits) {
  struct Case {
    const char* args;
    int available;
    int want;
  };
  const Case kCases[] = {
      {R"({"query":"q"})", 12, 5},
      {R"({"query":"q","max_results":0})", 12, 5},
      {R"({"query":"q","max_results":-4})", 12, 5},
      {R"({"query":"q","max_results":null})", 12, 5},
      {R"({"query":"q","max_results":50})", 12, 10},
      {R"({"query":"q","max_results":3})", 8, 3},
      {R"({"query":"q","max_results":8})", 3, 3},
      {R"({"query":"q","max_results":10})", 10, 10},
  };
  SearxngStandin server;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    server.SetScript(SearxScript{.hits = hits(c.available)});
    ToolOutput out = run(server.URL(), c.args);
    ASSERT_FALSE(out.Err) << errText(out);
    EXPECT_EQ(listed(out.Text), c.want);
    EXPECT_NE(out.Text.find(std::to_string(c.want) + ". ***Title " + std::to_string(c.want)),
              std::string::npos);
  }
}

TEST(WebSearch, LongSnippetsAreCut) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::string a500(500, 'a');
  const Case kCases[] = {
      {"600 bytes", std::string(600, 'a'), a500 + "\u2026"},
      {"exactly 500 bytes", a500, a500},
      {"trimmed first", "  " + a500 + "  ", a500},
      // A two-byte character across the 500-byte mark is left out whole.
      {"no broken character", std::string(499, 'a') + "\xC3\xA9" + "tail",
       std::string(499, 'a') + "\u2026"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string md = WebSearch::buildMarkdown({{"t", "u", c.content, "e"}}, 5);
    EXPECT_EQ(md, "## Search Results\n1. ***t*** \u2014 u\n   " + c.want + "\n  \n  \n");
  }
}

TEST(WebSearch, TextFromTheWebCannotCarryTerminalControls) {
  const std::string md =
      WebSearch::buildMarkdown({{"evil\x1b]0;pwned\x07 title", "https://x\r.example",
                                 "line\x1b[2Jone\ttwo\xC2\x9b"
                                 "end",
                                 ""}},
                               5);
  EXPECT_EQ(md,
            "## Search Results\n1. ***evil]0;pwned title*** \u2014 https://x.example\n"
            "   line[2Jone\ttwoend\n  \n  \n");
}

TEST(WebSearch, ErrorMessages) {
  SearxngStandin server;
  struct Case {
    const char* name;
    std::string base;
    std::string args;
    SearxScript script;
    std::string want;  // exact, or a prefix when it ends in "*"
  };
  const std::string url = server.URL();
  const Case kCases[] = {
      {"not JSON", url, "not json", {}, "bad arguments: *"},
      {"empty arguments", url, "", {}, "bad arguments: *"},
      {"query of the wrong type", url, R"({"query":5})", {}, "bad arguments: *"},
      {"max_results of the wrong type",
       url,
       R"({"query":"q","max_results":"3"})",
       {},
       "bad arguments: *"},
      {"fractional max_results", url, R"({"query":"q","max_results":2.5})", {}, "bad arguments: *"},
      {"an array", url, R"(["q"])", {}, "bad arguments: *"},
      {"missing query", url, "{}", {}, "query is required"},
      {"null query", url, R"({"query":null})", {}, "query is required"},
      {"blank query", url, R"({"query":" \t\u00a0 "})", {}, "query is required"},
      {"no address", "", R"({"query":"q"})", {}, "no SearXNG URL configured"},
      {"blank address", "  \t", R"({"query":"q"})", {}, "no SearXNG URL configured"},
      {"JSON output switched off",
       url,
       R"({"query":"q"})",
       {.jsonEnabled = false},
       "searxng returned 403 Forbidden (is JSON output enabled in settings.yml?)"},
      {"server error",
       url,
       R"({"query":"q"})",
       {.status = 500},
       "searxng returned 500 Internal Server Error (is JSON output enabled in settings.yml?)"},
      {"HTML instead of JSON",
       url,
       R"({"query":"q"})",
       {.body = "<html></html>"},
       "decoding searxng response: *"},
      {"empty body",
       url,
       R"({"query":"q"})",
       {.body = " "},
       "decoding searxng response: unexpected end of JSON input"},
      {"results of the wrong type",
       url,
       R"({"query":"q"})",
       {.body = R"({"results":"x"})"},
       "decoding searxng response: *"},
      {"a title of the wrong type",
       url,
       R"({"query":"q"})",
       {.body = R"({"results":[{"title":1}]})"},
       "decoding searxng response: *"},
      {"an engine of the wrong type",
       url,
       R"({"query":"q"})",
       {.body = R"({"results":[{"title":"t","engine":[]}]})"},
       "decoding searxng response: *"},
      {"bad address", "http://exa mple", R"({"query":"q"})", {}, "parse \"http://exa mple/search*"},
      {"unsupported scheme",
       "ftp://127.0.0.1",
       R"({"query":"q"})",
       {},
       "searxng request failed: Get \"ftp://127.0.0.1/search?format=json&q=q\": unsupported "
       "protocol scheme \"ftp\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server.SetScript(c.script);
    ToolOutput out = run(c.base, c.args);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Text, "");
    if (c.want.ends_with('*')) {
      EXPECT_THAT(out.Err->Message(), ::testing::StartsWith(c.want.substr(0, c.want.size() - 1)));
      EXPECT_GT(out.Err->Message().size(), c.want.size() - 1);
    } else {
      EXPECT_EQ(out.Err->Message(), c.want);
    }
  }
}

TEST(WebSearch, NoResults) {
  SearxngStandin server;
  for (const char* body :
       {R"({"results":[]})", R"({"query":"q"})", R"({"results":null})", "null"}) {
    SCOPED_TRACE(body);
    server.SetScript({.body = body});
    ToolOutput out = run(server.URL(), R"({"query":"q"})");
    EXPECT_FALSE(out.Err) << errText(out);
    EXPECT_EQ(out.Text, "No results.");
  }
}

TEST(WebSearch, ReadsAnswersTheWayAStreamDecoderWould) {
  SearxngStandin server;
  struct Case {
    const char* name;
    std::string body;
    std::string wantFirstLine;
  };
  const Case kCases[] = {
      {"keys in any case", R"({"RESULTS":[{"Title":"T","URL":"u","Content":"c"}]})",
       "1. ***T*** \u2014 u"},
      {"data after the first value is not read", R"({"results":[{"title":"T","url":"u"}]} junk)",
       "1. ***T*** \u2014 u"},
      {"a null hit is an empty one", R"({"results":[null]})", "1. ****** \u2014 "},
      {"invalid UTF-8 is replaced", "{\"results\":[{\"title\":\"a\xFFz\",\"url\":\"u\"}]}",
       "1. ***a\xEF\xBF\xBDz*** \u2014 u"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server.SetScript({.body = c.body});
    ToolOutput out = run(server.URL(), R"({"query":"q"})");
    ASSERT_FALSE(out.Err) << errText(out);
    EXPECT_THAT(out.Text, ::testing::HasSubstr("## Search Results\n" + c.wantFirstLine + "\n"));
  }
}

TEST(WebSearch, RefusedConnectionIsARequestFailure) {
  std::string base;
  {
    SearxngStandin gone;
    base = gone.URL();
  }
  ToolOutput out = run(base, R"({"query":"q"})");
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err->Message(), ::testing::StartsWith("searxng request failed: Get \"" + base +
                                                        "/search?format=json&q=q\": "));
}

TEST(WebSearch, PasswordsStayOutOfErrorTexts) {
  std::string port;
  {
    SearxngStandin gone;
    port = std::to_string(gone.Port());
  }
  ToolOutput out = run("http://user:hunter2@127.0.0.1:" + port, R"({"query":"q"})");
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err->Message(), ::testing::HasSubstr("http://user:xxxxx@127.0.0.1:" + port));
  EXPECT_THAT(out.Err->Message(), ::testing::Not(::testing::HasSubstr("hunter2")));
}

TEST(WebSearch, DeadlineEndsASilentServer) {
  SearxngStandin server(SearxScript{.hits = hits(1), .delay = 30s});
  const auto start = std::chrono::steady_clock::now();
  ToolOutput out = run(server.URL(), R"({"query":"q"})", {.Deadline = 200ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Message(), "searxng request failed: Get \"" + server.URL() +
                                    "/search?format=json&q=q\": context deadline exceeded");
  EXPECT_TRUE(out.Err->Is(ErrKind::kDeadlineExceeded));
  EXPECT_LT(took, 10s);
}

TEST(WebSearch, CancellingTheTurnAbortsTheRequest) {
  SearxngStandin server(SearxScript{.hits = hits(1), .delay = 30s});
  Ctx turn = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    // Cancel once the request has reached the server.
    for (int i = 0; i < 2000 && server.Requests().empty(); ++i) std::this_thread::sleep_for(5ms);
    turn->Cancel();
  });
  WebSearch tool(server.URL(), identity);
  const auto start = std::chrono::steady_clock::now();
  ToolOutput out = tool.Execute(turn, R"({"query":"q"})");
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->Is(ErrKind::kCanceled)) << out.Err->Message();
  EXPECT_THAT(out.Err->Message(), ::testing::EndsWith(": context canceled"));
  EXPECT_LT(took, 10s);
}

TEST(WebSearch, TheDefaultDeadlineIsTwentySeconds) {
  std::optional<Context::Clock::time_point> deadline;
  std::string seenURL;
  WebSearchOptions opts;
  opts.Client = [&](const Ctx& ctx, const std::string& url) -> Result<HttpReply> {
    deadline = ctx->Deadline();
    seenURL = url;
    return HttpReply{200, "200 OK", R"({"results":[]})"};
  };
  const auto before = Context::Clock::now();
  ToolOutput out = run("http://searx.invalid/", R"({"query":"x y"})", opts);
  const auto after = Context::Clock::now();
  EXPECT_EQ(out.Text, "No results.");
  EXPECT_EQ(seenURL, "http://searx.invalid/search?format=json&q=x+y");
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, before + 20s);
  EXPECT_LE(*deadline, after + 20s);
}

TEST(WebSearch, PreviewChecksArgumentsLikeExecute) {
  WebSearch tool("http://searx.local/", identity);
  auto p = tool.Preview(Context::Background(), R"({"query":"rust async"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "search the web for: rust async\n  via http://searx.local/");
  auto bad = tool.Preview(Context::Background(), R"({"query":""})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "query is required");
  EXPECT_FALSE(tool.Preview(Context::Background(), "{"));
}

TEST(WebSearch, Contract) {
  WebSearch tool("http://s", identity);
  EXPECT_EQ(tool.Name(), "web_search");
  EXPECT_TRUE(tool.ReadOnly());
  EXPECT_EQ(tool.Aliases(), (std::vector<std::string>{"search", "web"}));
  EXPECT_EQ(tool.Description(),
            "Search the internet via SearXNG and return the top results (title, URL, snippet). "
            "Use for current information, documentation, and facts not in the workspace.");
  const auto schema = nlohmann::ordered_json::parse(tool.Schema());
  EXPECT_EQ(
      schema.dump(),
      R"({"type":"object","properties":{"query":{"type":"string","description":"The search query"},)"
      R"j("max_results":{"type":"integer","description":"Maximum results to return (1-10, default 5)"}},)j"
      R"("required":["query"]})");
}

// Stands in for the workspace content search, which owns the name "search".
class fakeSearch : public Tool {
 public:
  std::string Description() const override { return "workspace search"; }
  ToolOutput Execute(const Ctx&, const std::string&) override { return {"local", std::nullopt}; }
  std::string Name() const override { return "search"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return "{}"; }
};

TEST(WebSearch, WebReachesItWhileSearchStaysTheWorkspaceSearch) {
  Registry reg;
  reg.Register(std::make_shared<fakeSearch>());
  auto web = std::make_shared<WebSearch>("http://s", identity);
  reg.Register(web);
  EXPECT_EQ(reg.Get("web"), web.get());
  EXPECT_EQ(reg.Get("web_search"), web.get());
  ASSERT_NE(reg.Get("search"), nullptr);
  EXPECT_EQ(reg.Get("search")->Description(), "workspace search");
}

TEST(QueryEscape, FormEncoding) {
  EXPECT_EQ(queryEscape("a b&c"), "a+b%26c");
  EXPECT_EQ(queryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(queryEscape("+/?=%\n"), "%2B%2F%3F%3D%25%0A");
  EXPECT_EQ(queryEscape("\xE2\x82\xAC"), "%E2%82%AC");
}

}  // namespace
}  // namespace nimbrel::tools
