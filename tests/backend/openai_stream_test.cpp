// The OpenAI-protocol event stream decoded from bytes: the server-sent event
// framing (line ends, comments, keep-alives, multi-line data), tool calls
// assembled from fragments by index, reasoning, usage, "[DONE]", error
// objects, malformed chunks and arguments, and the same events for every
// split of a recorded stream.
#include "backend/openai_stream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/sse.h"
#include "support/backend_events.h"
#include "support/chunk_drive.h"

namespace nimbrel::backend {
namespace {

using nimbrel::testing::DescribeEvent;

// Feeds the pieces in order and decodes after each; then ends the body unless
// the stream ended itself. Text fragments of one kind that follow each other
// are joined, since how a stream is split may decide how its text is cut.
std::vector<std::string> decodePieces(const std::vector<std::string_view>& pieces) {
  // DrivePieces feeds each piece and passes the events decoded after it to the callback, then
  // reports how the stream ended.
  OpenAIStreamDecoder d;
  std::vector<std::string> out;
  const nimbrel::testing::DriveEnd end =
      nimbrel::testing::DrivePieces(d, pieces, [&](const std::vector<Event>& events) {
        for (const Event& ev : events) {
          std::string line = DescribeEvent(ev);
          const bool text =
              ev.Type == EventType::EventTextDelta || ev.Type == EventType::EventThinking;
          // The kind is the description up to and including its colon, e.g. "thinking:" for
          // "thinking:hmm". Only text and thinking events are joined, by appending ev.Text to the
          // last line of the same kind.
          const std::string kind = line.substr(0, line.find(':') + 1);
          if (text && !out.empty() && out.back().starts_with(kind)) {
            out.back() += ev.Text;
          } else {
            out.push_back(std::move(line));
          }
        }
      });
  // kFailed marks a decode failure during the pieces, and kEndFailed a failure only at the end of
  // the body, e.g. "unexpected EOF".
  if (end.how == nimbrel::testing::DriveEnd::How::kFailed) out.push_back("fail: " + end.message);
  if (end.how == nimbrel::testing::DriveEnd::How::kEndFailed) out.push_back("end: " + end.message);
  return out;
}

std::vector<std::string> decodeWhole(std::string_view s) { return decodePieces({s}); }

// One data line and the blank line that ends the event.
std::string sseData(std::string_view json) { return fmt::format("data: {}\n\n", json); }

// finish is inserted unquoted, so callers pass R"("stop")" for a string and the default gives JSON
// null. The triple braces put d inside the delta object.
std::string delta(std::string_view d, std::string_view finish = "null") {
  return sseData(fmt::format(
      R"({{"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{{"index":0,"delta":{{{}}},"finish_reason":{}}}]}})",
      d, finish));
}

// A chunk with empty choices that carries only the counts, shown as "26/7".
const std::string kUsage = sseData(
    R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":26,"completion_tokens":7,"total_tokens":33}})");
const std::string kDone = "data: [DONE]\n\n";

// A recorded stream with everything that could go wrong at a split: a
// keep-alive, CRLF and lone CR line ends, escapes and multi-byte characters,
// an event whose data spans two lines, two tool calls whose fragments
// interleave, the finish, usage and [DONE].
const std::string kRecorded =
    ": keep-alive\r\n\r\n" +
    delta(R"("role":"assistant","reasoning_content":"Let me \"think\"\n")") +
    "data: {\"choices\":[{\"delta\":{\"content\":\"caf\\u00e9 \\ud83d\\ude00 – \"}}]}\r\r" +
    "data: {\"choices\":[{\"delta\":\r\ndata: {\"content\":\"two lines\"}}]}\n\n" +
    delta(
        R"("tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"read_file","arguments":""}}])") +
    delta(
        R"("tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"list_dir","arguments":"{\"pa"}}])") +
    delta(R"("tool_calls":[{"index":0,"function":{"arguments":"{\"path\": \"a.c\""}}])") + ":\n\n" +
    delta(R"("tool_calls":[{"index":1,"function":{"arguments":"th\":\".\"}"}}])") +
    delta(R"("tool_calls":[{"index":0,"function":{"arguments":", \"n\": [1.5e3, null]}"}}])") +
    delta("", R"("tool_calls")") + kUsage + kDone;

// The content of the CR-ended event and the two-line event join into one text. Call arguments keep
// the spacing they were sent with, and call_b's are rebuilt from fragments split mid-key.
const std::vector<std::string> kRecordedEvents = {
    "thinking:Let me \"think\"\n",
    "text:café 😀 – two lines",
    R"(tool:call_a read_file {"path": "a.c", "n": [1.5e3, null]})",
    R"(tool:call_b list_dir {"path":"."})",
    "done:tool_calls 26/7",
};

TEST(OpenAIStream, RecordedStreamGivesItsEvents) {
  EXPECT_EQ(decodeWhole(kRecorded), kRecordedEvents);
}

TEST(OpenAIStream, EverySplitGivesTheSameEvents) {
  // Every two-piece split, including an empty first or last piece. ASSERT stops at the first split
  // that differs, and SCOPED_TRACE names it.
  for (size_t i = 0; i <= kRecorded.size(); ++i) {
    SCOPED_TRACE(i);
    std::string_view all = kRecorded;
    ASSERT_EQ(decodePieces({all.substr(0, i), all.substr(i)}), kRecordedEvents);
  }
  // Then every byte as its own piece, the finest split there is.
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < kRecorded.size(); ++i)
    bytes.push_back(std::string_view(kRecorded).substr(i, 1));
  EXPECT_EQ(decodePieces(bytes), kRecordedEvents);
}

TEST(OpenAIStream, Streams) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  // "done: 0/0" is the end with no finish reason and no usage. An error object ends the stream as
  // an "error:" event, while bad JSON or out-of-range values fail the decode as "fail:". A
  // fragment without an index continues the last call unless it brings a new id, as c2 does.
  const Case kCases[] = {
      {"plain text, stop, usage in the final chunk",
       delta(R"("content":"Hel")") + delta(R"("content":"lo")") + delta("", R"("stop")") + kUsage +
           kDone,
       {"text:Hello", "done:stop 26/7"}},
      {"comments and keep-alives are skipped",
       ": ping\n\n" + delta(R"("content":"a")") + ":\n:\n\n" + kDone,
       {"text:a", "done: 0/0"}},
      {"CRLF line ends",
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n",
       {"text:x", "done: 0/0"}},
      {"data split over two lines joins with a line break",
       "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"x\"}}]}\n\n" + kDone,
       {"text:x", "done: 0/0"}},
      {"data without the space after the colon",
       "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\ndata:[DONE]\n\n",
       {"text:x", "done: 0/0"}},
      {"event, id and retry fields are no data",
       "event: message\nid: 7\nretry: 100\n\n" + delta(R"("content":"x")") + kDone,
       {"text:x", "done: 0/0"}},
      {"what follows [DONE] is not read",
       delta(R"("content":"x")") + kDone + "data: {oops\n\n",
       {"text:x", "done: 0/0"}},
      {"reasoning under either name",
       delta(R"("reasoning":"r1")") + delta(R"("reasoning_content":"r2","content":"c")") + kDone,
       {"thinking:r1r2", "text:c", "done: 0/0"}},
      {"null members and empty choices",
       sseData(R"({"choices":null,"usage":null})") +
           sseData(R"({"choices":[{"delta":null,"finish_reason":null}]})") + sseData("null") +
           kDone,
       {"done: 0/0"}},
      {"a call without arguments gets an empty object",
       delta(R"("tool_calls":[{"index":0,"id":"c1","function":{"name":"list_dir"}}])",
             R"("tool_calls")") +
           kDone,
       {"tool:c1 list_dir {}", "done:tool_calls 0/0"}},
      {"fragments without an index continue the last call",
       delta(R"("tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"a\""}}])") +
           delta(R"("tool_calls":[{"function":{"arguments":":1}"}}])") +
           delta(R"("tool_calls":[{"id":"c2","function":{"name":"g","arguments":"{}"}}])") +
           delta("", R"("tool_calls")") + kDone,
       {R"(tool:c1 f {"a":1})", "tool:c2 g {}", "done:tool_calls 0/0"}},
      {"a repeated name is not doubled",
       delta(R"("tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{"}}])") +
           delta(R"("tool_calls":[{"index":0,"function":{"name":"f","arguments":"}"}}])") +
           delta("", R"("tool_calls")") + kDone,
       {"tool:c1 f {}", "done:tool_calls 0/0"}},
      {"calls come at [DONE] when no finish came",
       delta(R"("tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{}"}}])") +
           kDone,
       {"tool:c1 f {}", "done: 0/0"}},
      {"a body that ends after the finish without [DONE] is complete",
       delta(R"("content":"x")") + delta("", R"("length")") + kUsage,
       {"text:x", "done:length 26/7"}},
      {"a body cut before the finish fails",
       delta(R"("content":"x")"),
       {"text:x", "end: unexpected EOF"}},
      {"a body cut inside an event fails",
       delta(R"("content":"x")") + "data: {\"choi",
       {"text:x", "end: unexpected EOF"}},
      {"an error object ends the stream with its message",
       delta(R"("content":"x")") +
           sseData(R"({"error":{"object":"error","message":"out of memory","code":500}})") + kDone,
       {"text:x", "error:server error: out of memory"}},
      {"a bare error text",
       sseData(R"({"error":"overloaded"})"),
       {"error:server error: overloaded"}},
      {"malformed arguments fail like a malformed Ollama call",
       delta(
           R"("tool_calls":[{"index":0,"id":"c1","function":{"name":"read_file","arguments":"{\"path\":"}}])",
           R"("tool_calls")"),
       {"fail: arguments of tool call \"read_file\": unexpected end of JSON input"}},
      {"arguments with text after the value fail",
       delta(R"("tool_calls":[{"index":0,"function":{"name":"f","arguments":"{} x"}}])") + kDone,
       {"fail: arguments of tool call \"f\": invalid character 'x' after top-level value"}},
      {"a chunk that is not JSON",
       sseData("{oops"),
       {"fail: invalid character 'o' looking for beginning of object key string"}},
      {"a chunk that starts like the last one and then breaks",
       delta(R"("content":"a")") +
           sseData(
               R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m",oops})"),
       {"text:a", "fail: invalid character 'o' looking for beginning of object key string"}},
      {"an error after the opening the chunks share",
       delta(R"("content":"a")") +
           sseData(
               R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","error":{"message":"gone"}})"),
       {"text:a", "error:server error: gone"}},
      {"a chunk that is not an object",
       sseData("[1]"),
       {"fail: cannot unmarshal array into a chat chunk"}},
      {"a content of the wrong type",
       delta(R"("content":5)"),
       {"fail: cannot unmarshal number into chunk field choices.delta.content of type string"}},
      {"an index out of range",
       delta(R"("tool_calls":[{"index":5000,"function":{"name":"f"}}])"),
       {"fail: tool call index 5000 out of range"}},
      {"a negative index",
       delta(R"("tool_calls":[{"index":-1,"function":{"name":"f"}}])"),
       {"fail: tool call index -1 out of range"}},
      {"usage that does not fit",
       sseData(R"({"usage":{"prompt_tokens":99999999999999999999}})"),
       {"fail: cannot unmarshal number 99999999999999999999 into chunk field usage.prompt_tokens "
        "of "
        "type int64"}},
  };
  // Each case is decoded whole, ending the body after its last byte.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeWhole(c.stream), c.want);
  }
}

// After a chunk that carried nothing but its text, a chunk that differs from
// it only where that text stands is read without a whole pass. Whatever the
// second chunk holds, it must give what it gives read on its own.
TEST(OpenAIStream, AChunkAfterATextChunkGivesWhatItGivesAlone) {
  // What chunk gives after a first chunk that gave firstEvent: the events it
  // gives alone, the first text joined to a text of the same kind.
  auto afterFirst = [](const std::string& firstEvent, const std::string& chunk) {
    // Decodes the second chunk on its own. If its first event has firstEvent's kind, the two texts
    // join, e.g. "text:a" and "text:b" give "text:ab"; otherwise firstEvent goes in front.
    std::vector<std::string> want = decodeWhole(chunk + kDone);
    const std::string kind = firstEvent.substr(0, firstEvent.find(':') + 1);
    if (!want.empty() && want[0].starts_with(kind)) {
      want[0] = firstEvent + want[0].substr(kind.size());
    } else {
      want.insert(want.begin(), firstEvent);
    }
    return want;
  };
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    std::vector<std::string> want;  // checked too when not empty
  };
  // A first chunk carrying only content, and one carrying only reasoning, so the second chunk
  // meets both kinds of earlier text.
  const std::string text = delta(R"("content":"a")");
  const std::string thinking = delta(R"("reasoning_content":"a")");
  // Cases with an empty want only have to agree with the chunk read alone. Invalid UTF-8 must come
  // out as U+FFFD.
  const Case kCases[] = {
      {"the same shape", text, delta(R"("content":"b")"), {"text:ab", "done: 0/0"}},
      {"escapes and characters of several bytes",
       text,
       delta(R"("content":"caf\u00e9 \"q\"\n\ud83d\ude00 \\")"),
       {"text:acafé \"q\"\n😀 \\", "done: 0/0"}},
      {"an empty text", text, delta(R"("content":"")"), {"text:a", "done: 0/0"}},
      {"reasoning keeps its kind",
       thinking,
       delta(R"("reasoning_content":"b")"),
       {"thinking:ab", "done: 0/0"}},
      {"reasoning, then content",
       thinking,
       delta(R"("content":"b")"),
       {"thinking:a", "text:b", "done: 0/0"}},
      {"two strings where the text stood",
       text,
       delta(R"("content":"b","content":"c")"),
       {"text:abc", "done: 0/0"}},
      {"a string and more members where the text stood",
       text,
       delta(R"("content":"b"},"delta":{"content":"c")"),
       {"text:abc", "done: 0/0"}},
      {"white space after the text", text, delta(R"("content":"b" )"), {"text:ab", "done: 0/0"}},
      {"null where the text stood", text, delta(R"("content":null)"), {"text:a", "done: 0/0"}},
      {"another key for the text", text, delta(R"("xontent":"b")"), {"text:a", "done: 0/0"}},
      {"a number where the text stood", text, delta(R"("content":5)"), {}},
      {"a control character in the text", text, delta("\"content\":\"b\x01\""), {}},
      {"a text never closed", text, delta(R"("content":"b\")"), {}},
      {"a bad escape", text, delta(R"("content":"\q")"), {}},
      {"invalid UTF-8", text, delta("\"content\":\"b\xff\""), {"text:ab\uFFFD", "done: 0/0"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // .at(0) throws if the first chunk gave no event, which would fail the case instead of reading
    // past the end.
    const std::string firstEvent = decodeWhole(c.first + kDone).at(0);
    const std::vector<std::string> got = decodeWhole(c.first + c.second + kDone);
    EXPECT_EQ(got, afterFirst(firstEvent, c.second));
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(OpenAIStream, ServerErrorsHideTheKey) {
  OpenAIStreamDecoder d;
  // Every occurrence of Secret in a server's error message is replaced, both of the two here.
  d.Secret = "sk-secret-123";
  const std::string body =
      sseData(R"({"error":{"message":"Incorrect API key: sk-secret-123, twice: sk-secret-123"}})");
  d.Feed(body);
  std::vector<Event> events;
  // The error object is the last step: Next reports kFinal with the error as its only event.
  ASSERT_EQ(d.Next(events).value(), ChunkDecoder::Step::kFinal);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Err->Message(), "server error: Incorrect API key: xxxxx, twice: xxxxx");
}

TEST(SseDecoder, BoundsAnEventThatNeverEnds) {
  // With a 64-byte limit, the first line's 47 bytes leave the event open without failing. The
  // second adds 46 more, passing the limit with no blank line in sight.
  SseDecoder d(64);
  const std::string first = "data: " + std::string(40, 'a') + "\n";
  const std::string second = "data: " + std::string(40, 'b');
  d.Feed(first);
  EXPECT_FALSE(d.Next().value().has_value());
  d.Feed(second);
  auto next = d.Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "event larger than 64 bytes");
  // The error stays; later calls fail as well rather than resuming.
  EXPECT_FALSE(d.Next());  // sticky
}

// Events as name=data lines, for every split of the input in two.
TEST(SseDecoder, Events) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"one data line", "data: a\n\n", {"=a"}},
      {"no space after the colon", "data:a\n\n", {"=a"}},
      {"only the first space is dropped", "data:  a\n\n", {"= a"}},
      {"an empty data line", "data:\n\n", {"="}},
      {"events one after another", "data: a\n\ndata: b\n\ndata: c\n\n", {"=a", "=b", "=c"}},
      {"two data lines", "data: a\ndata: b\n\n", {"=a\nb"}},
      {"a name", "event: x\ndata: a\n\ndata: b\n\n", {"x=a", "=b"}},
      {"a comment before the data", ": c\ndata: a\n\n", {"=a"}},
      {"an id before the data", "id: 1\ndata: a\n\n", {"=a"}},
      {"CRLF", "data: a\r\n\r\ndata: b\r\n\r\n", {"=a", "=b"}},
      {"LF then CRLF", "data: a\n\r\n", {"=a"}},
      {"CR alone", "data: a\r\rdata: b\n\n", {"=a", "=b"}},
      {"a field named like data", "datum: a\n\ndata: b\n\n", {"=b"}},
      {"no blank line yet", "data: a\n", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t split = 0; split <= c.input.size(); ++split) {
      SCOPED_TRACE(split);
      SseDecoder d;
      std::vector<std::string> got;
      const std::string_view input = c.input;
      for (std::string_view piece : {input.substr(0, split), input.substr(split)}) {
        d.Feed(piece);
        while (auto ev = d.Next().value()) got.push_back(ev->Name + "=" + std::string(ev->Data));
      }
      ASSERT_EQ(got, c.want);
    }
  }
}

// Partial tells whether an event has begun but not ended. A comment already closed by its blank
// line leaves nothing pending; only "data: x\n" without its blank line does.
TEST(SseDecoder, TellsWhetherAnEventIsCut) {
  SseDecoder d;
  EXPECT_FALSE(d.Partial());
  d.Feed(": comment\n\ndata: x\n");
  EXPECT_FALSE(d.Next().value().has_value());
  EXPECT_TRUE(d.Partial());
  d.Feed("\n");
  EXPECT_EQ(d.Next().value()->Data, "x");
  EXPECT_FALSE(d.Partial());
}

}  // namespace
}  // namespace nimbrel::backend
