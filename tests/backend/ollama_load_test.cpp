// Loading a model ahead of the first chat, and the generation time the final
// chunk reports, against the stand-in server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "backend/ollama.h"
#include "backend/stream_decoder.h"
#include "support/ollama_standin.h"

namespace nimbrel::backend {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::OllamaStandin;
using nimbrel::testing::StandinModel;

// The fixture gives the OllamaStandin two models: one that loads, and one whose load answers
// status 500 with a memory error as its body, so the tests can reach both outcomes.
class OllamaLoad : public ::testing::Test {
 protected:
  OllamaLoad() {
    StandinModel m;
    m.Name = "qwen3:8b";
    StandinModel broken;
    broken.Name = "huge:70b";
    broken.LoadStatus = 500;
    broken.LoadBody = R"({"error":"model requires more system memory (48 GiB) than is available"})";
    standin.SetModels({m, broken});
  }

  // Folds a load into one string, "loaded" on success and the error message otherwise, so each
  // expectation compares a single value.
  std::string load(const std::string& model, std::optional<Options> options = std::nullopt) {
    Result<void> r = client->LoadModel(Context::Background(), model, options);
    return r ? "loaded" : r.error().Message();
  }

  OllamaStandin standin;
  // Declared after standin because members are built in declaration order, and the client needs
  // standin.URL() to be ready.
  std::shared_ptr<Ollama> client = NewOllama(standin.URL());
};

// A load is a POST to /api/generate with no prompt member and "stream":false. The num_ctx option,
// given as the string "32768", goes out as a JSON number, and without options the options member
// is left out.
TEST_F(OllamaLoad, SendsTheModelAndTheWindowWithoutAPrompt) {
  EXPECT_EQ(load("qwen3:8b", Options{{"num_ctx", "32768"}}), "loaded");
  EXPECT_EQ(load("qwen3:8b"), "loaded");
  const std::vector<nimbrel::testing::RecordedRequest> sent = standin.Requests("/api/generate");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Method, "POST");
  EXPECT_EQ(sent[0].ContentType, "application/json");
  EXPECT_EQ(sent[0].Body, R"({"model":"qwen3:8b","options":{"num_ctx":32768},"stream":false})");
  EXPECT_EQ(sent[1].Body, R"({"model":"qwen3:8b","stream":false})");
}

// A non-2xx answer reads as the status line followed by the raw body. rfind(prefix, 0) == 0 is a
// prefix test: an option value that is not JSON fails while marshalling, before anything is sent.
TEST_F(OllamaLoad, ErrorsReadLikeTheChatRequests) {
  EXPECT_EQ(load("absent"),
            R"(ollama returned 404 Not Found: {"error":"model 'absent' not found"})");
  EXPECT_EQ(load("huge:70b"),
            "ollama returned 500 Internal Server Error: {\"error\":\"model requires more system "
            "memory (48 GiB) than is available\"}");
  EXPECT_EQ(load("qwen3:8b", Options{{"num_ctx", "not json"}}).rfind("marshal request: ", 0), 0u);
  // Relies on nothing listening on port 1 of the loopback address, so the error is a refused
  // connection.
  auto closed = NewOllama("http://127.0.0.1:1");
  Result<void> refused = closed->LoadModel(Context::Background(), "qwen3:8b", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("post to ollama: ", 0), 0u)
      << refused.error().Message();
}

// The load is held for 600 seconds, far beyond any test, so only the cancellation can end it.
TEST_F(OllamaLoad, CancellingEndsAStalledLoad) {
  StandinModel slow;
  slow.Name = "slow";
  slow.LoadDelay = 600s;
  standin.SetModels({slow});
  Ctx ctx = Context::WithCancel(Context::Background());
  std::thread cancel([&] {
    while (standin.Requests("/api/generate").empty()) std::this_thread::yield();
    ctx->Cancel();
  });
  Result<void> r = client->LoadModel(ctx, "slow", std::nullopt);
  // Joined before the asserts, because the thread captures ctx by reference and must be finished
  // before the test can return.
  cancel.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "post to ollama: Post \"" + standin.URL() + "/api/generate\": context canceled");
}

TEST_F(OllamaLoad, TheFinalChunkCarriesTheGenerationTime) {
  // The reply is queued with the counts 10 and 5, and the EventDone event must surface 5 as
  // CompletionTokens.
  standin.QueueReply(nimbrel::testing::TextReply({"Hi"}, 10, 5));
  ChatRequest req;
  req.Model = "qwen3:8b";
  Result<std::unique_ptr<EventStream>> stream = client->Chat(Context::Background(), req);
  ASSERT_TRUE(stream);
  std::optional<Usage> usage;
  while (std::optional<Event> ev = (*stream)->Next()) {
    if (ev->Type == EventType::EventDone && ev->Usage) usage = *ev->Usage;
  }
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->CompletionTokens, 5);
  EXPECT_EQ(usage->EvalDuration, 1745010230ns);  // the stand-in's "eval_duration"
  EXPECT_EQ(usage->Window, 0);                   // servers do not report it
}

// The time is only shown as a speed: a value that is not a whole number of
// nanoseconds reads as unknown and never fails the final chunk.
TEST(EvalDuration, OddValuesReadAsUnknown) {
  // Only a plain integer that fits in int64 is kept. A float, a negative, a quoted string, null
  // and a number past int64 all read as 0, while the chunk still decodes with its eval_count of 3.
  struct Case {
    std::string_view value;
    int64_t want;
  };
  const Case kCases[] = {
      {"1745010230", 1745010230}, {"1.5e9", 0}, {"-3", 0}, {"\"2s\"", 0}, {"null", 0},
      {"99999999999999999999", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // A fresh decoder per case, so no bytes buffered by an earlier case reach this one.
    StreamDecoder d;
    d.Feed(std::string(R"({"done":true,"eval_count":3,"eval_duration":)") + std::string(c.value) +
           "}\n");
    ChatChunk chunk;
    Result<bool> read = d.Next(chunk);
    ASSERT_TRUE(read);
    ASSERT_TRUE(*read);
    EXPECT_EQ(chunk.EvalCount, 3);
    EXPECT_EQ(chunk.EvalDuration, c.want);
  }
}

}  // namespace
}  // namespace nimbrel::backend
