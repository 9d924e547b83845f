// The chat exchange against the stand-in server over real HTTP: the request
// body, the order of events, every error text, the idle time-out and
// cancellation wherever the request is.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend/ollama.h"
#include "base/duration.h"
#include "base/utf8.h"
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
using nimbrel::testing::StandinReply;
using nimbrel::testing::TextReply;
using Clock = std::chrono::steady_clock;
using nimbrel::FakeClock;

// The bytes go out as one stream line exactly as given, bypassing chunk encoding, so tests can
// inject malformed or foreign lines.
StandinChunk raw(std::string bytes) {
  StandinChunk c;
  c.Raw = std::move(bytes);
  return c;
}

class OllamaChat : public ::testing::Test {
 protected:
  // The stand-in outlives the client, so the client's pooled connections
  // close before the server stops.
  OllamaStandin standin;
  std::shared_ptr<Ollama> client = NewOllama(standin.URL());
  Ctx ctx = Context::Background();

  // A failure before the stream becomes a single "chat error:" entry. Otherwise every event is
  // drained and described, so one vector carries either outcome.
  std::vector<std::string> chat(const ChatRequest& req) {
    auto stream = client->Chat(ctx, req);
    if (!stream) return {"chat error:" + stream.error().Message()};
    return DrainEvents(**stream);
  }
};

TEST_F(OllamaChat, RequestBodyIsExact) {
  ChatRequest req;
  req.Model = "qwen3:8b";
  req.Messages = {
      {RoleSystem, "You are <helpful> & brief.", {}, {}},
      {RoleUser, "", {}, {}},
      {RoleAssistant,
       "",
       {{"read_file", "{ \"path\" : \"a.go\", \"n\": 1.50 }"}, {"list_dir", ""}},
       {}},
      {RoleTool, "package main\n", {}, "read_file"},
  };
  req.Tools = {{"read_file", "Reads a file.",
                R"({"type":"object","properties":{"path":{"type":"string"}}})"},
               {"bare", "", ""}};
  req.Options = Options{{"num_ctx", "8192"}, {"temperature", "0.5"}};
  // Three replies feed this chat and the two in the loop below.
  standin.QueueReply(TextReply({"ok"}));
  standin.QueueReply(TextReply({"ok"}));
  standin.QueueReply(TextReply({"ok"}));
  // A done event reads "done:reason prompt/eval", so TextReply's last chunk reports stop with
  // counts 10 and 5.
  ASSERT_EQ(chat(req).back(), "done:stop 10/5");

  const std::string want =
      R"({"model":"qwen3:8b","messages":[)"
      R"({"role":"system","content":"You are \u003chelpful\u003e \u0026 brief."},)"
      R"({"role":"user","content":""},)"
      R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"a.go","n":1.50}}},{"function":{"name":"list_dir","arguments":null}}]},)"
      R"({"role":"tool","content":"package main\n","tool_name":"read_file"}],)"
      R"("tools":[{"type":"function","function":{"name":"read_file","description":"Reads a file.","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}},)"
      R"({"type":"function","function":{"name":"bare"}}],)"
      R"("stream":true,"options":{"num_ctx":8192,"temperature":0.5}})";
  auto sent = standin.Requests("/api/chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Method, "POST");
  EXPECT_EQ(sent[0].ContentType, "application/json");
  EXPECT_EQ(sent[0].Body, want);

  // No tools and no options (absent or empty): neither key is written.
  for (auto options : {std::optional<Options>(), std::optional<Options>(Options{})}) {
    ChatRequest plain = HelloRequest();
    plain.Options = options;
    chat(plain);
    EXPECT_EQ(standin.Requests("/api/chat").back().Body,
              R"({"model":"qwen3","messages":[{"role":"user","content":"hello"}],"stream":true})");
  }
}

// Within one chunk, thinking comes before text. A chunk with neither produces no event. An "error"
// line in mid-stream is skipped. Each tool call becomes its own event, with arguments byte for
// byte as sent. The final chunk's text precedes the done event, and nothing after it is read.
TEST_F(OllamaChat, EventsComeInChunkOrder) {
  StandinReply reply;
  StandinChunk calls;
  calls.ToolCalls = {{"read_file", R"({"path": "a.go"})"}, {"list_dir", "{}"}};
  StandinChunk done = ContentChunk("last");
  done.Done = true;
  done.DoneReason = "length";
  done.PromptEvalCount = 26;
  done.EvalCount = 298;
  reply.Chunks = {ContentChunk("", "hmm"),
                  ContentChunk("Hello", "so"),
                  raw("{\"error\":\"ignored\"}\n"),
                  calls,
                  ContentChunk(""),
                  done,
                  ContentChunk("never read")};
  standin.QueueReply(reply);
  const std::vector<std::string> want = {
      "thinking:hmm",     "thinking:so", "text:Hello",         R"(tool:read_file {"path": "a.go"})",
      "tool:list_dir {}", "text:last",   "done:length 26/298",
  };
  EXPECT_EQ(chat(HelloRequest()), want);
}

// Tool-call arguments that a strict reader would refuse (a lone surrogate
// escape, invalid UTF-8, a number out of range) must not poison the
// conversation: the next request sends them repaired, and the server accepts
// it, instead of every later turn failing to encode its history.
TEST_F(OllamaChat, ArgumentsThatCannotBeSentBackAsTheyCameAreRepaired) {
  // The literal holds a lone surrogate escape, a 0xFF byte and a number beyond double range.
  const std::string args = "{\"path\": \"a\\ud800b\", \"note\": \"x\xFFy\", \"n\": 1e400}";
  StandinReply reply;
  StandinChunk call;
  call.ToolCalls = {{"read_file", args}};
  StandinChunk done;
  done.Done = true;
  reply.Chunks = {call, done};
  standin.QueueReply(reply);
  auto stream = client->Chat(ctx, HelloRequest());
  ASSERT_TRUE(stream) << stream.error().Message();
  std::optional<ToolCall> got;
  // Reading until `Next` returns empty keeps the last tool call seen.
  while (auto ev = (*stream)->Next()) {
    if (ev->Type == EventType::EventToolCall) got = *ev->Call;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Arguments, args);  // handed on as the model wrote them

  ChatRequest next = HelloRequest();
  next.Messages.push_back({RoleAssistant, "", {*got}, {}});
  next.Messages.push_back({RoleTool, "error: bad arguments", {}, "read_file"});
  standin.QueueReply(TextReply({"ok"}));
  EXPECT_EQ(chat(next), (std::vector<std::string>{"text:ok", "done:stop 10/5"}));
  const std::string body = standin.Requests("/api/chat").back().Body;
  // The literal is split after `\xBD` because a hex escape swallows every following hex digit, and
  // "b" is one. The surrogate and the 0xFF byte become U+FFFD, and 1e400 is kept as its own text.
  EXPECT_NE(body.find("\"arguments\":{\"path\":\"a\xEF\xBF\xBD"
                      "b\",\"note\":\"x\xEF\xBF\xBDy\","
                      "\"n\":1e400}"),
            std::string::npos)
      << body;
  EXPECT_TRUE(utf8::Valid(body));
}

// Runs of same-kind events joined, so a decoding compares independently of
// how many fragments were handed over one by one.
std::vector<std::string> joinRuns(const std::vector<std::string>& events) {
  // The kind is everything up to and including the first colon. Only text and thinking runs merge:
  // {"text:a","text:b","tool:x {}"} becomes {"text:ab","tool:x {}"}. A tool, done or error event
  // always starts a new entry, which also ends the run before it.
  std::vector<std::string> out;
  for (const std::string& e : events) {
    const std::string kind = e.substr(0, e.find(':') + 1);
    const bool text = kind == "text:" || kind == "thinking:";
    if (text && !out.empty() && out.back().starts_with(kind)) {
      out.back() += e.substr(kind.size());
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// The second text run follows the tool call, so it must stay separate from the first. This checks
// order across event kinds, not just content.
TEST_F(OllamaChat, ALongBurstKeepsTextAndOrder) {
  // Thousands of chunks at once: the reader falls behind, and fragments of a
  // burst may be handed over together, but never reordered or lost.
  StandinReply reply;
  StandinChunk think = ContentChunk("", "t");
  think.Repeat = 3000;
  StandinChunk text = ContentChunk("x");
  text.Repeat = 3000;
  StandinChunk call;
  call.ToolCalls = {{"list_dir", "{}"}};
  StandinChunk done;
  done.Done = true;
  reply.Chunks = {think, text, call, text, done};
  standin.QueueReply(reply);
  const std::vector<std::string> want = {"thinking:" + std::string(3000, 't'),
                                         "text:" + std::string(3000, 'x'), "tool:list_dir {}",
                                         "text:" + std::string(3000, 'x'), "done:stop 0/0"};
  EXPECT_EQ(joinRuns(chat(HelloRequest())), want);
}

// A stream that ends without a done chunk gives its text and then nothing: no done event and no
// error.
TEST_F(OllamaChat, EndWithoutFinalChunkJustCloses) {
  StandinReply reply;
  reply.Chunks = {ContentChunk("partial")};
  standin.QueueReply(reply);
  EXPECT_EQ(chat(HelloRequest()), std::vector<std::string>{"text:partial"});
}

// Errors before the stream come from the status line and the reply body.
TEST_F(OllamaChat, FailuresBeforeTheStream) {
  const std::string longBody = " \n" + std::string(5000, 'x');
  StandinReply notFound;
  notFound.Status = 404;
  notFound.Body = longBody;
  standin.QueueReply(notFound);
  StandinReply serverError;
  serverError.Status = 500;
  serverError.Body = "{\"error\":\"model \\\"qwen3\\\" not found, try pulling it first\"}\n";
  standin.QueueReply(serverError);

  // Leading whitespace is dropped and the body is cut, leaving 2046 of the 5000 x's.
  EXPECT_EQ(chat(HelloRequest()).front(),
            "chat error:ollama returned 404 Not Found: " + std::string(2046, 'x'));
  // The JSON error body is quoted verbatim, not decoded, with only its trailing newline trimmed.
  EXPECT_EQ(
      chat(HelloRequest()).front(),
      R"(chat error:ollama returned 500 Internal Server Error: {"error":"model \"qwen3\" not found, try pulling it first"})");

  // Truncated tool-call arguments fail while the request is being encoded, so the server's count
  // stays at the two earlier requests.
  ChatRequest bad = HelloRequest();
  bad.Messages.push_back({RoleAssistant, "", {{"edit_file", "{\"path\":"}}, {}});
  EXPECT_EQ(chat(bad).front(),
            R"(chat error:marshal request: arguments of tool call "edit_file": unexpected end )"
            R"(of JSON input)");
  EXPECT_EQ(standin.Requests("/api/chat").size(), 2u);  // nothing was sent for it

  // An unclosed IPv6 bracket makes the URL unusable, so the error comes from building the request.
  client = NewOllama("http://[::1");
  const std::string built = chat(HelloRequest()).front();
  EXPECT_TRUE(built.starts_with("chat error:build request: ")) << built;

  // A refused connection is wrapped with "post to ollama: " and is not reported as a cancellation.
  const int port = ClosedPort();
  client = NewOllama(fmt::format("http://127.0.0.1:{}", port));
  auto refused = client->Chat(ctx, HelloRequest());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with(
      fmt::format("post to ollama: Post \"http://127.0.0.1:{}/api/chat\": ", port)))
      << refused.error().Message();
  EXPECT_FALSE(refused.error().Is(ErrKind::kCanceled));
}

// A malformed line ends the stream with a decode error; the chunk after it is never delivered. A
// cut mid-object gives the same kind of error after the text already received.
TEST_F(OllamaChat, BrokenStreamsEndWithDecodeErrors) {
  StandinReply malformed;
  malformed.Chunks = {ContentChunk("hi"), raw("{oops}\n"), ContentChunk("never")};
  standin.QueueReply(malformed);
  EXPECT_EQ(chat(HelloRequest()),
            (std::vector<std::string>{"text:hi",
                                      "error:decode stream: invalid character 'o' looking for "
                                      "beginning of object key string"}));

  StandinReply cut;
  cut.Chunks = {ContentChunk("one")};
  cut.Tail = R"({"model":"qwen3","message":{"role":"assistant","con)";
  cut.End = StandinEnd::kCut;
  standin.QueueReply(cut);
  const std::vector<std::string> got = chat(HelloRequest());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "text:one");
  EXPECT_TRUE(got[1].starts_with("error:decode stream: ")) << got[1];
}

// The idle deadline is on a fake clock, so `AwaitPending(1)` waits until the reading task has
// registered its wait. Advancing 199ms leaves it pending and 1ms more fires it. The duration in
// the message is written by FormatDuration, and after the error `Next` returns empty.
TEST_F(OllamaChat, SilenceEndsWithIdleErrorDeliveredToASlowReader) {
  FakeClock clock;
  client->IdleClock = &clock;
  client->IdleTimeout = 200ms;
  StandinReply stall;
  stall.Chunks = {ContentChunk("first")};
  stall.End = StandinEnd::kStall;
  standin.QueueReply(stall);
  auto stream = client->Chat(ctx, HelloRequest());
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  EXPECT_EQ(DescribeEvent(*(*stream)->Next()), "text:first");
  // The task waits for more with its idle deadline on the clock. The limit
  // passes while nobody reads; the error still arrives.
  clock.AwaitPending(1);
  clock.Advance(199ms);
  EXPECT_EQ(clock.Pending(), 1u);  // not yet
  clock.Advance(1ms);
  auto err = (*stream)->Next();
  ASSERT_TRUE(err.has_value());
  ASSERT_EQ(err->Type, EventType::EventError);
  EXPECT_EQ(err->Err->Message(), "stream idle for 200ms: context deadline exceeded");
  EXPECT_TRUE(err->Err->Is(ErrKind::kDeadlineExceeded));
  EXPECT_FALSE((*stream)->Next().has_value());
}

// Runs on the real clock and takes about 1.5s. The timeout is reset by each chunk, not measured
// from the request.
TEST_F(OllamaChat, IdleTimeIsCountedFromTheLastChunk) {
  client->IdleTimeout = 1s;
  StandinReply slow = TextReply({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
  slow.ChunkDelay = 150ms;  // 1.5 s in all, never 1 s without a chunk
  standin.QueueReply(slow);
  EXPECT_EQ(chat(HelloRequest()).back(), "done:stop 10/5");
}

// `AwaitRepliesWritten` makes the server finish before the clock moves, so the 400ms jump, four
// times the limit, cannot land while chunks are still in flight. Events already received are
// delivered regardless of time.
TEST_F(OllamaChat, ASlowReaderIsNotAnIdleServer) {
  FakeClock clock;
  client->IdleClock = &clock;
  client->IdleTimeout = 100ms;
  standin.QueueReply(TextReply({"one", "two", "three"}));
  auto stream = client->Chat(ctx, HelloRequest());
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  EXPECT_EQ(DescribeEvent(*(*stream)->Next()), "text:one");
  // The whole reply has arrived; only the reader is late, far past the limit.
  standin.AwaitRepliesWritten(1);
  clock.Advance(400ms);
  EXPECT_EQ(DrainEvents(**stream),
            (std::vector<std::string>{"text:two", "text:three", "done:stop 10/5"}));
}

// The hook fires once the request has arrived, so the cancel hits the wait for headers. `Chat`
// then fails outright instead of returning a stream.
TEST_F(OllamaChat, CancelWhileWaitingForHeaders) {
  StandinReply late = TextReply({"late"});
  late.HeaderDelay = 24h;  // until the stand-in stops: only the cancel ends the wait
  standin.QueueReply(late);
  Ctx cancellable = Context::WithCancel(ctx);
  // Cancelled once the request has reached the server, while the client
  // waits for the headers.
  standin.SetRequestHook(
      [cancellable](const nimbrel::testing::RecordedRequest&) { cancellable->Cancel(); });
  auto stream = client->Chat(cancellable, HelloRequest());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Message(),
            fmt::format("post to ollama: Post \"{}/api/chat\": context canceled", standin.URL()));
  EXPECT_TRUE(stream.error().Is(ErrKind::kCanceled));
}

TEST_F(OllamaChat, ATurnCancelledBeforeTheRequestSendsNothing) {
  Ctx cancelled = Context::WithCancel(ctx);
  cancelled->Cancel();
  auto stream = client->Chat(cancelled, HelloRequest());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Message(),
            fmt::format("post to ollama: Post \"{}/api/chat\": context canceled", standin.URL()));
  EXPECT_TRUE(standin.Requests().empty());
}

// The pending `Next` returns the cancel as an error event, and the stream ends after it.
TEST_F(OllamaChat, CancelMidStreamDeliversTheContextError) {
  StandinReply stall;
  stall.Chunks = {ContentChunk("first")};
  stall.End = StandinEnd::kStall;
  standin.QueueReply(stall);
  Ctx cancellable = Context::WithCancel(ctx);
  auto stream = client->Chat(cancellable, HelloRequest());
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(DescribeEvent(*(*stream)->Next()), "text:first");
  // The stand-in stalls for a day: only the cancel can end this Next.
  cancellable->Cancel();
  auto err = (*stream)->Next();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(DescribeEvent(*err), "error:context canceled");
  EXPECT_FALSE((*stream)->Next().has_value());
}

// At most one event already in the hand-over may still arrive; the error is always the last event.
TEST_F(OllamaChat, CancelWhileAnEventWaitsForTheReaderStillEndsWithTheError) {
  standin.QueueReply(TextReply({"one", "two", "three", "four"}));
  Ctx cancellable = Context::WithCancel(ctx);
  auto stream = client->Chat(cancellable, HelloRequest());
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(DescribeEvent(*(*stream)->Next()), "text:one");
  // The task is now waiting to hand over the next event.
  cancellable->Cancel();
  const std::vector<std::string> rest = DrainEvents(**stream);
  ASSERT_FALSE(rest.empty());
  EXPECT_LE(rest.size(), 2u);  // at most the event already in the hand-over
  EXPECT_EQ(rest.back(), "error:context canceled");
}

// The stream goes out of scope while the server is still stalling. Destruction must not hang, and
// the next reply on this client still arrives.
TEST_F(OllamaChat, DroppingTheQueueAbortsTheStream) {
  StandinReply stall;
  stall.Chunks = {ContentChunk("first")};
  stall.End = StandinEnd::kStall;
  standin.QueueReply(stall);
  standin.QueueReply(TextReply({"again"}));
  {
    auto stream = client->Chat(ctx, HelloRequest());
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(DescribeEvent(*(*stream)->Next()), "text:first");
  }
  // The client goes on serving requests.
  EXPECT_EQ(chat(HelloRequest()), (std::vector<std::string>{"text:again", "done:stop 10/5"}));
}

// Each `chat` drains its stream before returning, so both requests arriving from the same client
// port means one connection served both.
TEST_F(OllamaChat, ConnectionsAreReused) {
  standin.QueueReply(TextReply({"one"}));
  standin.QueueReply(TextReply({"two"}));
  chat(HelloRequest());
  chat(HelloRequest());
  auto sent = standin.Requests("/api/chat");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].RemotePort, sent[1].RemotePort);
}

// One trailing slash or several are removed, and the idle limit defaults to 300s. A base given
// with "//" still posts to "/api/chat".
TEST(NewOllama, TrailingSlashesAreRemoved) {
  for (std::string_view in : {"http://h:11434", "http://h:11434/", "http://h:11434//"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(NewOllama(in)->BaseURL, "http://h:11434");
    EXPECT_EQ(NewOllama(in)->IdleTimeout, std::chrono::seconds(300));
  }
  OllamaStandin standin;
  standin.QueueReply(TextReply({"x"}));
  auto client = NewOllama(standin.URL() + "//");
  auto stream = client->Chat(Context::Background(), HelloRequest());
  ASSERT_TRUE(stream.has_value());
  DrainEvents(**stream);
  EXPECT_EQ(standin.Requests().at(0).Path, "/api/chat");
}

// Hours and minutes are always followed by the smaller units down to seconds: 120s is "2m0s".
// Below one second the unit is ms, µs or ns, with a decimal fraction. Zero is "0s", and a negative
// value gets a leading "-". 3723s plus 5ms gives 1h2m3.005s.
TEST(FormatDuration, WritesUnitsLikeMessagesShowThem) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case kCases[] = {
      {300s, "5m0s"},   {30s, "30s"},     {120s, "2m0s"},    {3600s, "1h0m0s"},
      {1500ms, "1.5s"}, {200ms, "200ms"}, {1500us, "1.5ms"}, {2us, "2µs"},
      {7ns, "7ns"},     {0ns, "0s"},      {-90s, "-1m30s"},  {3723s + 5ms, "1h2m3.005s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

}  // namespace
}  // namespace nimbrel::backend
