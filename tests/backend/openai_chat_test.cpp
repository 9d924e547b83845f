// The OpenAI-protocol client against the stand-in in its OpenAI mode, over
// real HTTP: the request it sends (body, path, bearer key), the events of
// streamed replies (fragments, keep-alives, errors mid-stream, cuts), the
// error texts with the key masked, the idle limit and cancellation, the model
// list and context window, and the probe that tells the protocols apart.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/openai.h"
#include "backend/server.h"
#include "base/json.h"
#include "support/backend_events.h"
#include "support/ollama_standin.h"

namespace nimbrel::backend {
namespace {

using nimbrel::testing::ClosedPort;
using nimbrel::testing::ContentChunk;
using nimbrel::testing::DescribeEvent;
using nimbrel::testing::DrainEvents;
using nimbrel::testing::HelloRequest;
using namespace std::chrono_literals;
using nimbrel::testing::OllamaStandin;
using nimbrel::testing::StandinChunk;
using nimbrel::testing::StandinEnd;
using nimbrel::testing::StandinModel;
using nimbrel::testing::StandinProtocol;
using nimbrel::testing::StandinReply;
using nimbrel::testing::TextReply;

// A fixed key, so tests can check the bearer header and check that error texts show xxxxx in its
// place.
constexpr const char* kKey = "sk-test-0123456789";

// Builds the final chunk of a reply. The defaults 10 and 5 are what expectations such as
// "done:tool_calls 10/5" show as prompt/completion counts.
StandinChunk done(int64_t prompt = 10, int64_t completion = 5) {
  StandinChunk c;
  c.Done = true;
  c.PromptEvalCount = prompt;
  c.EvalCount = completion;
  return c;
}

class OpenAIChat : public ::testing::Test {
 protected:
  // The protocol is switched in the constructor, before any test body sends a request.
  OpenAIChat() { standin.SetProtocol(StandinProtocol::kOpenAI); }

  OllamaStandin standin;
  // Declared after standin so the server exists when its URL is read.
  std::shared_ptr<OpenAI> client = NewOpenAI(standin.URL(), kKey);
  Ctx ctx = Context::Background();

  // Gives the drained event lines, or a single "chat error:" line when Chat fails before a stream
  // exists, so both outcomes compare as one vector.
  std::vector<std::string> chat(const ChatRequest& req) {
    auto stream = client->Chat(ctx, req);
    if (!stream) return {"chat error:" + stream.error().Message()};
    return DrainEvents(**stream);
  }
};

TEST(OpenAIRequest, BodyMapsMessagesToolsAndResults) {
  ChatRequest req;
  req.Model = "qwen3:8b";
  req.Messages = {
      {RoleSystem, "Be <brief>.", {}, {}},
      {RoleUser, "look", {}, {}},
      {RoleAssistant,
       "",
       {{"read_file", "{ \"path\" : \"a.c\" }", "call_x"}, {"list_dir", "", ""}},
       {}},
      {RoleTool, "int main;\n", {}, "read_file"},
      {RoleTool, "a.c\n", {}, "list_dir"},
      {RoleAssistant, "done", {}, {}},
  };
  req.Tools = {{"read_file", "Reads a file.", R"({"type":"object"})"}, {"bare", "", ""}};
  req.Options = Options{{"num_ctx", "8192"}};
  const std::string want =
      R"({"model":"qwen3:8b","messages":[)"
      R"({"role":"system","content":"Be \u003cbrief\u003e."},)"
      R"({"role":"user","content":"look"},)"
      R"({"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"call_x","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.c\"}"}},)"
      R"({"id":"call_2_1","type":"function","function":{"name":"list_dir","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_x","content":"int main;\n"},)"
      R"({"role":"tool","tool_call_id":"call_2_1","content":"a.c\n"},)"
      R"({"role":"assistant","content":"done"}],)"
      R"("tools":[{"type":"function","function":{"name":"read_file","description":"Reads a file.","parameters":{"type":"object"}}},)"
      R"({"type":"function","function":{"name":"bare"}}],)"
      R"("stream":true,"stream_options":{"include_usage":true}})";
  auto body = EncodeOpenAIRequest(req);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, want);
  EXPECT_TRUE(json::Parse(*body).has_value());

  // Arguments that are not JSON fail the encoding, with the parser's message prefixed by the
  // tool's name.
  req.Messages[2].ToolCalls[0].Arguments = "{oops";
  auto bad = EncodeOpenAIRequest(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "arguments of tool call \"read_file\": invalid character 'o' looking for beginning "
            "of object key string");
}

// Each form, with or without trailing slashes or a final /v1, reduces to the bare host; only a
// last /v1 segment goes, so /api stays.
TEST(OpenAIRequest, AddressesLoseTrailingSlashesAndV1) {
  for (const char* url : {"http://h:8000", "http://h:8000/", "http://h:8000/v1",
                          "http://h:8000/v1/", "http://h:8000//"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(NewOpenAI(url)->BaseURL, "http://h:8000");
  }
  EXPECT_EQ(NewOpenAI("http://h/api/v1")->BaseURL, "http://h/api");
}

TEST_F(OpenAIChat, SendsToTheCompletionsPathWithTheKey) {
  standin.QueueReply(TextReply({"ok"}));
  EXPECT_EQ(chat(HelloRequest()), (std::vector<std::string>{"text:ok", "done:stop 10/5"}));
  auto sent = standin.Requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Method, "POST");
  EXPECT_EQ(sent[0].ContentType, "application/json");
  EXPECT_EQ(sent[0].Authorization, std::string("Bearer ") + kKey);

  // Without a key no Authorization header is sent.
  client->APIKey.clear();
  standin.QueueReply(TextReply({"ok"}));
  // The result is ignored; only the header of the second request matters.
  chat(HelloRequest());
  EXPECT_EQ(standin.Requests("/v1/chat/completions").back().Authorization, "");
}

TEST_F(OpenAIChat, StreamedReplies) {
  struct Case {
    const char* name;
    StandinReply reply;
    std::vector<std::string> want;
  };
  // ContentChunk("", …) puts text only in the second argument, which the expected events show as
  // thinking. done(26, 7) gives the "26/7" usage.
  StandinReply reasoning;
  reasoning.Chunks = {ContentChunk("", "hmm "), ContentChunk("", "ok"), ContentChunk("Hi"),
                      ContentChunk(" there"), done(26, 7)};

  StandinReply calls;
  // Both calls come in one chunk. ArgumentPieces splits their arguments into fragments and
  // KeepAlive adds keep-alives among them, yet each call must arrive whole, with the ids
  // call_standin_0 and call_standin_1.
  StandinChunk twoCalls;
  twoCalls.ToolCalls = {{"read_file", R"({"path": "src/main.cpp", "limit": 10})"},
                        {"list_dir", R"({"path": "."})"}};
  calls.Chunks = {twoCalls, done()};
  calls.ArgumentPieces = 7;
  calls.KeepAlive = true;

  StandinReply noDone = TextReply({"a", "b"});
  // No [DONE] line; the finish in the done chunk alone completes the reply.
  noDone.OmitDone = true;

  StandinReply errorMidStream;
  StandinChunk failing;
  failing.Error = "CUDA out of memory";
  errorMidStream.Chunks = {ContentChunk("partial"), failing};

  StandinReply cutBeforeFinish;
  // No done chunk, so the body ends before any finish and the stream fails with unexpected EOF.
  cutBeforeFinish.Chunks = {ContentChunk("partial")};

  StandinReply cut;
  cut.Chunks = {ContentChunk("partial")};
  // Checked outside the table because only the "decode stream: " prefix of its error is fixed.
  cut.End = StandinEnd::kCut;

  StandinReply malformed;
  StandinChunk badArgs;
  badArgs.ToolCalls = {{"read_file", R"({"path": )"}};
  // The truncated arguments fail the stream at decode time, so no tool event is produced.
  malformed.Chunks = {badArgs, done()};

  const Case kCases[] = {
      {"reasoning, text and usage",
       reasoning,
       {"thinking:hmm ", "thinking:ok", "text:Hi", "text: there", "done:stop 26/7"}},
      {"tool calls in fragments among keep-alives",
       calls,
       {R"(tool:call_standin_0 read_file {"path": "src/main.cpp", "limit": 10})",
        R"(tool:call_standin_1 list_dir {"path": "."})", "done:tool_calls 10/5"}},
      {"a finished reply without [DONE]", noDone, {"text:a", "text:b", "done:stop 10/5"}},
      {"an error mid-stream",
       errorMidStream,
       {"text:partial", "error:server error: CUDA out of memory"}},
      {"a body that ends before the finish",
       cutBeforeFinish,
       {"text:partial", "error:decode stream: unexpected EOF"}},
      {"malformed arguments",
       malformed,
       {"error:decode stream: arguments of tool call \"read_file\": unexpected end of JSON input"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    standin.QueueReply(c.reply);
    EXPECT_EQ(chat(HelloRequest()), c.want);
  }

  standin.QueueReply(cut);
  auto got = chat(HelloRequest());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "text:partial");
  EXPECT_TRUE(got[1].starts_with("error:decode stream: ")) << got[1];
}

// Four paths must hide the key. The message is taken from a JSON error body, a plain body is
// trimmed of spaces and the newline, the model listing uses the "server /v1/models:" prefix, and
// an error inside the stream reads "server error:".
TEST_F(OpenAIChat, ErrorStatusesCarryTheMessageWithTheKeyMasked) {
  StandinReply refused;
  refused.Status = 401;
  refused.Body = fmt::format(
      R"({{"error":{{"message":"Incorrect API key provided: {}.","type":"invalid_request_error"}}}})",
      kKey);
  standin.QueueReply(refused);
  EXPECT_EQ(
      chat(HelloRequest()),
      (std::vector<std::string>{"chat error:server returned 401 Unauthorized: Incorrect API key "
                                "provided: xxxxx."}));

  StandinReply plain;
  plain.Status = 502;
  plain.Body = "  bad gateway\n";
  standin.QueueReply(plain);
  EXPECT_EQ(chat(HelloRequest()),
            (std::vector<std::string>{"chat error:server returned 502 Bad Gateway: bad gateway"}));

  // In OpenAI mode this answer is served at /v1/models, as the expected error text shows.
  standin.SetTagsAnswer(403, fmt::format(R"({{"error":"key {} has no access"}})", kKey));
  auto models = client->ListModels(ctx);
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().Message(), "server /v1/models: 403 Forbidden: key xxxxx has no access");

  StandinReply echoed;
  StandinChunk failing;
  failing.Error = std::string("bad key ") + kKey;
  echoed.Chunks = {failing};
  standin.QueueReply(echoed);
  EXPECT_EQ(chat(HelloRequest()), (std::vector<std::string>{"error:server error: bad key xxxxx"}));
}

// The CRLF in the key must stop the request before it is built into headers, so the server records
// no request at all.
TEST_F(OpenAIChat, AKeyWithALineBreakIsRefusedBeforeSending) {
  client->APIKey = "sk-1\r\nX-Injected: 1";
  EXPECT_EQ(chat(HelloRequest()),
            (std::vector<std::string>{
                "chat error:build request: NIMBREL_API_KEY holds a control character"}));
  EXPECT_TRUE(standin.Requests().empty());
}

// The error must name the failed POST without ever quoting the key.
TEST_F(OpenAIChat, RefusedConnectionIsAPostError) {
  auto refused = NewOpenAI(fmt::format("http://127.0.0.1:{}", ClosedPort()), kKey);
  auto stream = refused->Chat(ctx, HelloRequest());
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().Message().starts_with("post to server: Post \"http://127.0.0.1:"))
      << stream.error().Message();
  EXPECT_EQ(stream.error().Message().find(kKey), std::string::npos);
}

TEST_F(OpenAIChat, SilenceEndsWithTheIdleError) {
  // With a 200ms idle limit and a reply that stalls after one chunk, the stream ends with an error
  // that names the limit.
  client->IdleTimeout = 200ms;
  StandinReply stall;
  stall.Chunks = {ContentChunk("first")};
  stall.End = StandinEnd::kStall;
  standin.QueueReply(stall);
  EXPECT_EQ(chat(HelloRequest()),
            (std::vector<std::string>{"text:first",
                                      "error:stream idle for 200ms: context deadline exceeded"}));
}

TEST_F(OpenAIChat, CancelMidStreamEndsWithTheContextError) {
  StandinReply stall;
  stall.Chunks = {ContentChunk("first")};
  stall.End = StandinEnd::kStall;
  standin.QueueReply(stall);
  // Cancelling after the first event leaves exactly one further event, the context's error.
  Ctx cancellable = Context::WithCancel(ctx);
  auto stream = client->Chat(cancellable, HelloRequest());
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  EXPECT_EQ(DescribeEvent(*(*stream)->Next()), "text:first");
  cancellable->Cancel();
  EXPECT_EQ(DrainEvents(**stream), (std::vector<std::string>{"error:context canceled"}));
}

// The models are set as zeta then alpha, but the listing returns them sorted by name, with Size 0.
TEST_F(OpenAIChat, ModelsAndContextWindows) {
  StandinModel reported;
  reported.Name = "zeta";
  reported.ContextLength = "32768";
  StandinModel silent;
  silent.Name = "alpha";
  silent.ContextLength.reset();
  standin.SetModels({reported, silent});

  auto models = client->ListModels(ctx);
  ASSERT_TRUE(models) << models.error().Message();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].Name, "alpha");
  EXPECT_EQ((*models)[1].Name, "zeta");
  EXPECT_EQ((*models)[0].Size, 0);
  EXPECT_EQ((*models)[0].Modified,
            std::chrono::system_clock::time_point(std::chrono::seconds(1714557600)));
  EXPECT_EQ(standin.Requests("/v1/models").back().Authorization, std::string("Bearer ") + kKey);

  // A reported window wins over CtxSize. CtxSize 8192 only fills in for a model that reports none,
  // and a model absent from the listing is an error.
  EXPECT_EQ(client->ContextLength(ctx, "zeta").value(), 32768);
  // A listed model without a window can still be chosen; its window is unknown.
  EXPECT_EQ(client->ContextLength(ctx, "alpha").value(), 0);
  client->CtxSize = 8192;
  EXPECT_EQ(client->ContextLength(ctx, "alpha").value(), 8192);
  EXPECT_EQ(client->ContextLength(ctx, "zeta").value(), 32768);
  auto missing = client->ContextLength(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "model \"nope\" not found on the server");
}

// Other servers report the window under other names, such as meta.n_ctx_train and context_length.
// An entry with an empty id is dropped, a missing data member gives an empty list, and a window
// that is not a number fails the whole listing.
TEST_F(OpenAIChat, ModelListsOfOtherServers) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // names and windows, or the error
  };
  const Case kCases[] = {
      {"llama.cpp",
       R"({"object":"list","data":[{"id":"m.gguf","object":"model","created":1,"owned_by":"llamacpp","meta":{"n_ctx_train":4096}}]})",
       "m.gguf=4096"},
      {"a context_length member", R"({"data":[{"id":"a","context_length":1000},{"id":""}]})",
       "a=1000"},
      {"no data", R"({"object":"list"})", ""},
      {"not an object", R"([])",
       "error:decoding /v1/models: cannot unmarshal array into (top) of type object"},
      {"a window that is not a number", R"({"data":[{"id":"a","max_model_len":"big"}]})",
       "error:decoding /v1/models: cannot unmarshal string into field data.max_model_len of type "
       "int64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    standin.SetTagsAnswer(200, c.body);
    std::string got;
    auto models = client->ListModels(ctx);
    if (!models) {
      got = "error:" + models.error().Message();
    } else {
      for (const ModelInfo& m : *models) {
        auto window = client->ContextLength(ctx, m.Name);
        // -1 marks a ContextLength that failed, so such a failure would show up in the compared
        // string.
        got += fmt::format("{}{}={}", got.empty() ? "" : " ", m.Name, window ? *window : -1);
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// An Ollama server answers /api/tags, so /v1/models is never asked. An OpenAI server is found
// through /v1/models after /api/tags, and /api/tags is sent without the key.
TEST(ProbeServer, TellsTheProtocols) {
  OllamaStandin ollama;
  StandinModel m;
  m.Name = "qwen3:8b";
  ollama.SetModels({m});
  OllamaStandin openai;
  openai.SetProtocol(StandinProtocol::kOpenAI);
  openai.SetModels({m});
  Ctx ctx = Context::Background();

  auto a = ProbeServer(ctx, ollama.URL(), kKey);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Api, kApiOllama);
  EXPECT_TRUE(ollama.Requests("/v1/models").empty());

  auto b = ProbeServer(ctx, openai.URL() + "/", kKey);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Api, kApiOpenAI);
  ASSERT_EQ(b->Models.size(), 1u);
  EXPECT_EQ(b->Models[0].Name, "qwen3:8b");
  // The key goes only to the OpenAI protocol's paths.
  EXPECT_EQ(openai.Requests("/api/tags").at(0).Authorization, "");

  // Neither answering: the Ollama listing's error, as before.
  openai.SetTagsAnswer(500, "{}");
  // With /v1/models failing as well, the error reported is the one from /api/tags.
  auto c = ProbeServer(ctx, openai.URL(), kKey);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), R"(ollama /api/tags: 404 Not Found: {"detail":"Not Found"})");

  // Remember and Lookup compare addresses without the trailing slash; an address never remembered
  // gives back the default passed to Lookup.
  ServerApis apis;
  apis.Remember(openai.URL() + "/", kApiOpenAI);
  EXPECT_EQ(apis.Lookup(openai.URL(), kApiOllama), kApiOpenAI);
  EXPECT_EQ(apis.Lookup(ollama.URL(), kApiOllama), kApiOllama);
}

}  // namespace
}  // namespace nimbrel::backend
