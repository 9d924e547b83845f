// The model catalogue against the stand-in server: which models are listed
// and in what order, the parallel capability checks, the context window and
// every error text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/ollama.h"
#include "support/backend_events.h"
#include "support/ollama_standin.h"

namespace nimbrel::backend {
namespace {

using nimbrel::testing::ClosedPort;
using namespace std::chrono_literals;
using nimbrel::testing::OllamaStandin;
using nimbrel::testing::StandinModel;
using Clock = std::chrono::steady_clock;

StandinModel model(std::string name,
                   std::optional<std::vector<std::string>> caps = {{"completion", "tools"}}) {
  StandinModel m;
  m.Name = std::move(name);
  m.Capabilities = std::move(caps);
  return m;
}

// Keeps the listed order, so comparing the result checks the order as well as which models are
// present.
std::vector<std::string> names(const std::vector<ModelInfo>& models) {
  std::vector<std::string> out;
  for (const ModelInfo& m : models) out.push_back(m.Name);
  return out;
}

class OllamaCatalogue : public ::testing::Test {
 protected:
  OllamaStandin standin;
  std::shared_ptr<Ollama> client = NewOllama(standin.URL());
  Ctx ctx = Context::Background();

  // Both helpers fold success and failure into one string, so each case needs a single comparison:
  // "no error" or the count on success, otherwise the error text.
  std::string listError() {
    auto r = client->ListModels(ctx);
    return r ? "no error" : r.error().Message();
  }
  std::string lengthOf(const std::string& name) {
    auto r = client->ContextLength(ctx, name);
    return r ? std::to_string(*r) : r.error().Message();
  }
};

TEST_F(OllamaCatalogue, ListsToolCapableModelsByName) {
  StandinModel failing = model("m4");
  failing.ShowStatus = 500;
  failing.ShowBody = R"({"error":"boom"})";
  StandinModel big = model("m1");
  big.Size = 5225376047;
  big.ModifiedAt = "2024-05-01T10:00:00.5+02:00";
  standin.SetModels({
      model("m2", std::vector<std::string>{"completion"}),  // reports capabilities, no tools
      big,
      model("m3", std::nullopt),                     // reports no capabilities
      failing,                                       // /api/show fails
      model("", std::vector<std::string>{"tools"}),  // nameless
      model("M0", std::vector<std::string>{}),       // empty list
      model("m5", std::vector<std::string>{"completion", "vision"}),
  });
  // M0 sorts before m1 because the list is in byte order, where upper case comes first. m2 and m5
  // report a non-empty capability list without "tools", so they are dropped, and the nameless
  // entry never appears. m3 (no capabilities), M0 (empty list) and m4 (failed check) have no
  // usable answer and stay listed.
  auto listed = client->ListModels(ctx);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"M0", "m1", "m3", "m4"}));

  const ModelInfo& m1 = (*listed)[1];
  EXPECT_EQ(m1.Size, 5225376047);
  using namespace std::chrono;
  // The stamp 10:00:00.5 at +02:00 is 08:00:00.5 UTC, so the offset is applied and the half second
  // is kept.
  EXPECT_EQ(m1.Modified, sys_days(2024y / May / 1) + 8h + 500ms);

  // One /api/show per named model, each with exactly the model's name.
  auto shows = standin.Requests("/api/show");
  // Seven models were set, but the nameless one gets no check, which leaves six requests.
  EXPECT_EQ(shows.size(), 6u);
  for (const auto& r : shows) {
    EXPECT_EQ(r.ContentType, "application/json");
    EXPECT_TRUE(r.Body.starts_with("{\"model\":\"")) << r.Body;
  }
}

TEST_F(OllamaCatalogue, EmptyListIsNoError) {
  auto listed = client->ListModels(ctx);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

// Five checks held for 300ms each can only show more than one open at a time if they run side by
// side.
TEST_F(OllamaCatalogue, CapabilityChecksRunInParallel) {
  constexpr auto kDelay = 300ms;
  std::vector<StandinModel> models;
  for (int i = 0; i < 5; ++i) {
    models.push_back(model(fmt::format("m{}", i)));
    models.back().ShowDelay = kDelay;
  }
  standin.SetModels(models);
  auto listed = client->ListModels(ctx);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 5u);
  EXPECT_GT(standin.MaxConcurrentShows(), 1);
}

// Nine checks give enough queued work to reach the limit, and every model is still checked exactly
// once.
TEST_F(OllamaCatalogue, AtMostFourCapabilityChecksRunAtOnce) {
  std::vector<StandinModel> models;
  for (int i = 0; i < 9; ++i) {
    models.push_back(model(fmt::format("m{}", i)));
    models.back().ShowDelay = 100ms;  // keeps each check open while the others start
  }
  standin.SetModels(models);
  auto listed = client->ListModels(ctx);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(listed->size(), 9u);
  EXPECT_EQ(standin.Requests("/api/show").size(), 9u);
  EXPECT_GT(standin.MaxConcurrentShows(), 1);
  EXPECT_LE(standin.MaxConcurrentShows(), 4);
}

// An unset date is `time_point{}`, the clock's epoch. Out-of-range stamps, including the server's
// zero time, map there instead of wrapping. 1970-01-01T00:00:01Z and 2262-01-01 must still come
// back exact.
TEST_F(OllamaCatalogue, DatesTheClockCannotHoldStayUnset) {
  using namespace std::chrono;
  struct Case {
    std::string modifiedAt;
    system_clock::time_point want;
  };
  const Case kCases[] = {
      // The server's "no date" (Go's zero time) once read as 1754-08-30.
      {"0001-01-01T00:00:00Z", system_clock::time_point{}},
      {"1500-06-01T12:00:00+01:00", system_clock::time_point{}},
      {"9999-12-31T23:59:59Z", system_clock::time_point{}},
      {"1970-01-01T00:00:01Z", system_clock::time_point{} + 1s},
      {"2262-01-01T00:00:00Z", sys_days(2262y / January / 1)},
  };
  // Each case replaces the model set and lists again; the trace names the stamp on failure.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.modifiedAt);
    StandinModel m = model("m");
    m.ModifiedAt = c.modifiedAt;
    standin.SetModels({m});
    auto listed = client->ListModels(ctx);
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().Modified, c.want);
  }
}

// The deadline runs on a fake clock, so it expires only when the hook advances it. "slow" reports
// only "completion", but its answer never arrives, so it counts as unknown and stays listed. The
// listing itself succeeds rather than returning the deadline error.
TEST_F(OllamaCatalogue, ModelWhoseCheckOutlivesTheDeadlineIsListed) {
  StandinModel slow = model("slow", std::vector<std::string>{"completion"});
  slow.ShowDelay = 24h;  // until the stand-in stops: only the deadline ends the wait
  standin.SetModels({slow, model("fast")});
  nimbrel::FakeClock clock;
  auto deadline = Context::WithTimeout(ctx, 500ms, &clock);
  // The deadline passes once both checks have reached the server.
  standin.SetRequestHook([&clock](const nimbrel::testing::RecordedRequest& r) {
    if (r.Path == "/api/show" && r.Body.find("slow") != std::string::npos) clock.Advance(500ms);
  });
  auto listed = client->ListModels(deadline);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"fast", "slow"}));
}

// The 500 case shows surrounding whitespace is trimmed from the body and the body is quoted raw.
// The 404 case shows only the first 4096 of 5000 bytes are kept.
TEST_F(OllamaCatalogue, TagsErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case kCases[] = {
      {500, "  {\"error\":\"boom\"}\n",
       R"(ollama /api/tags: 500 Internal Server Error: {"error":"boom"})"},
      {404, std::string(5000, 'y'), "ollama /api/tags: 404 Not Found: " + std::string(4096, 'y')},
      {200, "not json", ""},
      {200, "", "decoding /api/tags: unexpected end of JSON input"},
      {200, R"({"models":{}})",
       "decoding /api/tags: cannot unmarshal object into field models of type array"},
      {200, R"({"models":[{"name":"a","size":"big"}]})",
       "decoding /api/tags: cannot unmarshal string into field models.size of type int64"},
      {200, R"({"models":[{"name":"a","modified_at":"yesterday"}]})",
       R"(decoding /api/tags: parsing time "yesterday" as RFC 3339)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    standin.SetTagsAnswer(c.status, c.body);
    const std::string got = listError();
    // An empty `want` pins only the prefix, because the parser's wording for "not json" is not
    // fixed here.
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("decoding /api/tags: ")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }

  // With nothing listening, the failure comes from the transport itself.
  const int port = ClosedPort();
  client = NewOllama(fmt::format("http://127.0.0.1:{}", port));
  const std::string refused = listError();
  // The transport's error, with no prefix of its own.
  EXPECT_TRUE(refused.starts_with(fmt::format("Get \"http://127.0.0.1:{}/api/tags\": ", port)))
      << refused;
  // `rfind(prefix, 0) == 0` is a starts-with test. The context-length call uses POST on /api/show,
  // while listing uses GET on /api/tags.
  EXPECT_EQ(lengthOf("m").rfind(fmt::format("Post \"http://127.0.0.1:{}/api/show\": ", port), 0),
            0u);
}

// The first key ending in ".context_length" wins, in document order, even with an empty prefix. A
// bare "context_length" or a longer suffix such as ".context_lengths" does not count. The value
// must be a JSON integer: a fraction, a string, null or an exponent form (reported as 100000.0) is
// rejected and names the key.
TEST_F(OllamaCatalogue, ContextLengthKeyRule) {
  struct Case {
    std::string modelInfo;  // the "model_info" object
    std::string want;
  };
  const Case kCases[] = {
      {R"({"general.architecture":"llama","llama.context_length":131072})", "131072"},
      {R"({"qwen3.context_length":40960,"llama.context_length":8})", "40960"},  // the first match
      {R"({".context_length":2048})", "2048"},                                  // 15 characters
      {R"({"context_length":2048,"llama.context_lengths":1})", "no context_length reported for m"},
      {R"({})", "no context_length reported for m"},
      {R"({"llama.context_length":4096.5})",
       "parsing llama.context_length: cannot unmarshal number 4096.5 into value of type int64"},
      {R"({"llama.context_length":"8192"})",
       "parsing llama.context_length: cannot unmarshal string into value of type int64"},
      {R"({"llama.context_length":null})",
       "parsing llama.context_length: cannot unmarshal null into value of type int64"},
      {R"({"llama.context_length":1e5})",
       "parsing llama.context_length: cannot unmarshal number 100000.0 into value of type int64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.modelInfo);
    StandinModel m = model("m");
    // `ShowRaw` replaces the whole /api/show reply, so `model_info` is exactly the case text.
    m.ShowRaw = R"({"capabilities":["completion"],"model_info":)" + c.modelInfo + "}";
    standin.SetModels({m});
    EXPECT_EQ(lengthOf("m"), c.want);
  }
}

// An unknown model gives a 404 that names the model with no body. A `model_info` that is not an
// object, or a reply that is not JSON, fails in decoding. The first request body shows the name
// sent alone, with no other fields.
TEST_F(OllamaCatalogue, ContextLengthErrors) {
  StandinModel broken = model("broken");
  broken.ShowRaw = R"({"model_info":[]})";
  StandinModel garbage = model("garbage");
  garbage.ShowRaw = "<html>";
  StandinModel fine = model("fine");
  fine.ContextLength = "32768";
  standin.SetModels({broken, garbage, fine});
  EXPECT_EQ(lengthOf("fine"), "32768");
  EXPECT_EQ(lengthOf("absent"), "ollama /api/show absent: 404 Not Found");
  EXPECT_EQ(lengthOf("broken"),
            "decoding /api/show: cannot unmarshal array into field model_info of type object");
  EXPECT_TRUE(lengthOf("garbage").starts_with("decoding /api/show: ")) << lengthOf("garbage");
  EXPECT_EQ(standin.Requests("/api/show").front().Body, R"({"model":"fine"})");
}

}  // namespace
}  // namespace nimbrel::backend
