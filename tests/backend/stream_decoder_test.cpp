#include "backend/stream_decoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nimbrel::backend {
namespace {

// One line per record, so that whole decodings compare as text and a failure
// shows what differs.
std::string describe(const ChatChunk& c) {
  std::string out = fmt::format("content={:?} thinking={:?}", c.Content, c.Thinking);
  for (const ToolCall& t : c.ToolCalls) out += fmt::format(" call({:?},{:?})", t.Name, t.Arguments);
  if (c.Done) {
    out += fmt::format(" done({:?},{},{})", c.DoneReason, c.PromptEvalCount, c.EvalCount);
  }
  return out;
}

// Feeds the pieces in order, drains records after each, and ends the input.
std::vector<std::string> decodePieces(const std::vector<std::string_view>& pieces) {
  StreamDecoder d;
  std::vector<std::string> out;
  // One chunk for the whole stream, as the client keeps it: nothing of a
  // record may leak into the next.
  ChatChunk chunk;
  auto drain = [&] {
    while (true) {
      auto next = d.Next(chunk);
      if (!next) {
        out.push_back("error: " + next.error().Message());
        return false;
      }
      if (!*next) return true;
      out.push_back(describe(chunk));
    }
  };
  for (std::string_view p : pieces) {
    d.Feed(p);
    if (!drain()) return out;
  }
  if (auto end = d.End(); !end) out.push_back("end: " + end.error().Message());
  return out;
}

std::vector<std::string> decodeWhole(std::string_view s) { return decodePieces({s}); }

// A stream with everything that could go wrong at a split: escapes, multi-byte
// characters, nested arguments, numbers, literals, values without a newline.
const std::string kRecorded =
    R"({"model":"qwen3","created_at":"2025-01-01T00:00:00.1Z","message":{"role":"assistant","content":"","thinking":"Let me \"think\"\n"},"done":false})"
    "\n"
    R"({"model":"qwen3","message":{"role":"assistant","content":"caf\u00e9 \ud83d\ude00 \u003cb\u003e – ok"},"done":false})"
    "\r\n  "
    R"({"message":{"content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path": "a.go", "n": [1.5e3, -0, true, null], "o": {}}}},{"function":{"index":1,"name":"list_dir","arguments":{}}}]},"done":false})"
    R"({"unknown":[{"deep":[[]]}],"message":null,"done":null})"
    "\n"
    R"({"message":{"content":"end"},"done":true,"done_reason":"stop","total_duration":1843215637,"prompt_eval_count":26,"eval_count":-3})"
    "\n";

TEST(StreamDecoder, DecodesTheMembersItReads) {
  const std::vector<std::string> want = {
      R"(content="" thinking="Let me \"think\"\n")",
      R"(content="café 😀 <b> – ok" thinking="")",
      R"(content="" thinking="" call("read_file","{\"path\": \"a.go\", \"n\": [1.5e3, -0, true, null], \"o\": {}}") call("list_dir","{}"))",
      R"(content="" thinking="")",
      R"(content="end" thinking="" done("stop",26,-3))",
  };
  EXPECT_EQ(decodeWhole(kRecorded), want);
}

TEST(StreamDecoder, EveryChunkingGivesTheSameRecords) {
  const std::vector<std::string> whole = decodeWhole(kRecorded);
  // Every split into two pieces.
  for (size_t cut = 0; cut <= kRecorded.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string_view s(kRecorded);
    ASSERT_EQ(decodePieces({s.substr(0, cut), s.substr(cut)}), whole);
  }
  // One byte at a time.
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < kRecorded.size(); ++i)
    bytes.push_back(std::string_view(kRecorded).substr(i, 1));
  EXPECT_EQ(decodePieces(bytes), whole);
  // Random splits, reproducibly.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string_view> pieces;
    std::string_view rest(kRecorded);
    while (!rest.empty()) {
      const size_t n = std::min<size_t>(rest.size(), rng() % 40);
      pieces.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    SCOPED_TRACE(round);
    ASSERT_EQ(decodePieces(pieces), whole);
  }
}

// After a chunk that carried nothing but its text, a chunk that differs from
// it only in its text and its "created_at" is read without a whole pass.
// Whatever the second chunk holds, and however its bytes come, it must give
// what it gives read on its own.
TEST(StreamDecoder, AChunkAfterATextChunkGivesWhatItGivesAlone) {
  auto chunk = [](std::string_view stamp, std::string_view message,
                  std::string_view done = "false") {
    return fmt::format(
               R"({{"model":"qwen3","created_at":{},"message":{{"role":"assistant",{}}},"done":{}}})",
               stamp, message, done) +
           "\n";
  };
  const std::string stamp1 = R"("2025-01-01T00:00:00.1Z")";
  const std::string stamp2 = R"("2025-01-01T00:00:00.2Z")";
  const std::string text = chunk(stamp1, R"("content":"a")");
  struct Case {
    const char* name;
    std::string first;
    std::string second;
  };
  const Case kCases[] = {
      {"another stamp and text", text, chunk(stamp2, R"("content":"b")")},
      {"escapes in both", text,
       chunk(R"("2025\u002d01")", R"("content":"caf\u00e9 \"q\"\n\ud83d\ude00 \\")")},
      {"an empty text", text, chunk(stamp2, R"("content":"")")},
      {"thinking after content", text, chunk(stamp2, R"("thinking":"t")")},
      {"thinking after thinking", chunk(stamp1, R"("thinking":"a")"),
       chunk(stamp2, R"("thinking":"b")")},
      {"no stamp in the first", R"({"message":{"content":"a"},"done":false})",
       R"({"message":{"content":"b"},"done":false})"},
      {"no stamp in the second", text,
       R"({"model":"qwen3","message":{"role":"assistant","content":"b"},"done":false})"},
      {"the text before the stamp", R"({"message":{"content":"a"},"created_at":"s1","done":false})",
       R"({"message":{"content":"b"},"created_at":"s2","done":false})"},
      {"a number for the stamp", text, chunk("5", R"("content":"b")")},
      {"two strings where the text stood", text, chunk(stamp2, R"("content":"b","content":"c")")},
      {"more members where the stamp stood", text,
       chunk(R"("x","created_at":"y")", R"("content":"b")")},
      {"null where the text stood", text, chunk(stamp2, R"("content":null)")},
      {"another key for the text", text, chunk(stamp2, R"("xontent":"b")")},
      {"the last chunk", text, chunk(stamp2, R"("content":"b")", "true")},
      {"a control character in the text", text, chunk(stamp2, "\"content\":\"b\x01\"")},
      {"a control character in the stamp", text, chunk("\"s\x01\"", R"("content":"b")")},
      {"a bad escape in the text", text, chunk(stamp2, R"("content":"\q")")},
      {"a text never closed", text, chunk(stamp2, R"("content":"b\")")},
      {"invalid UTF-8 in the text", text, chunk(stamp2, "\"content\":\"b\xff\"")},
      {"the same chunk cut short", text, text.substr(0, text.size() - 3)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = decodeWhole(c.first);
    for (std::string& record : decodeWhole(c.second)) want.push_back(std::move(record));
    const std::string all = c.first + c.second;
    for (size_t cut = 0; cut <= all.size(); ++cut) {
      SCOPED_TRACE(cut);
      const std::string_view v = all;
      ASSERT_EQ(decodePieces({v.substr(0, cut), v.substr(cut)}), want);
    }
  }
}

TEST(StreamDecoder, ValueEdgeCases) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      // A null value is an empty record; values need no separator.
      {"null{}{\"done\":true}",
       {R"(content="" thinking="")", R"(content="" thinking="")",
        R"(content="" thinking="" done("",0,0))"}},
      // A repeated key keeps the last value; a repeated list replaces the first.
      {R"({"message":{"content":"a","content":"b","tool_calls":[{"function":{"name":"x"}}],"tool_calls":[{"function":{"name":"y","arguments":null}}]}})",
       {R"(content="b" thinking="" call("y","null"))"}},
      // Invalid UTF-8 and lone surrogates become U+FFFD.
      {"{\"message\":{\"content\":\"a\xff\\ud800b\\udc00\"}}", {R"(content="a��b�" thinking="")"}},
      // Missing arguments stay empty; a null call is an empty call.
      {R"({"message":{"tool_calls":[null,{"function":null},{"function":{"name":"n"}}]}})",
       {R"(content="" thinking="" call("","") call("","") call("n",""))"}},
      // Only keys the client does not read: a record without anything in it.
      {R"({"error":"model runner has unexpectedly stopped"})", {R"(content="" thinking="")"}},
      {"  \n\r\t ", {}},
      {"", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decodeWhole(c.input), c.want);
  }
}

TEST(StreamDecoder, ErrorsStopDecodingAfterTheRecordsBefore) {
  struct Case {
    std::string input;
    std::string want;  // the last line of the decoding
  };
  const Case kCases[] = {
      {"{\"message\":{\"content\":\"hi\"}}\n{oops}",
       "error: invalid character 'o' looking for beginning of object key string"},
      {R"({"a":1,})", "error: invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "error: invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "error: invalid character '\"' after object key:value pair"},
      {R"({"a":[1 2]})", "error: invalid character '2' after array element"},
      {R"({"a":tru})", "error: invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":01})", "error: invalid character '1' after object key:value pair"},
      {R"({"a":1.})", "error: invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e})", "error: invalid character '}' in exponent of numeric literal"},
      {R"({"a":-})", "error: invalid character '}' in numeric literal"},
      {R"({"a":"\x"})", "error: invalid character 'x' in string escape code"},
      {R"({"a":"\u12G4"})", "error: invalid character 'G' in \\u hexadecimal character escape"},
      {"{\"a\":\"x\ty\"}", "error: invalid character '\\t' in string literal"},
      {"x", "error: invalid character 'x' looking for beginning of value"},
      {"[1]", "error: cannot unmarshal array into a chat chunk"},
      {"42", "error: cannot unmarshal number into a chat chunk"},
      {R"("text")", "error: cannot unmarshal string into a chat chunk"},
      {R"({"done":"yes"})", "error: cannot unmarshal string into chunk field done of type bool"},
      {R"({"eval_count":1.5})",
       "error: cannot unmarshal number 1.5 into chunk field eval_count of type int64"},
      {R"({"prompt_eval_count":9223372036854775808})",
       "error: cannot unmarshal number 9223372036854775808 into chunk field prompt_eval_count of "
       "type int64"},
      {R"({"message":"hi"})",
       "error: cannot unmarshal string into chunk field message of type object"},
      {R"({"message":{"content":5}})",
       "error: cannot unmarshal number into chunk field message.content of type string"},
      {R"({"message":{"tool_calls":{}}})",
       "error: cannot unmarshal object into chunk field message.tool_calls of type array"},
      // The input ends inside a value.
      {R"({"message":{"content":"hel)", "end: unexpected EOF"},
      {"nul", "end: unexpected EOF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    const std::vector<std::string> got = decodeWhole(c.input);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), c.want);
  }
  // The record before the error is delivered first.
  EXPECT_EQ(decodeWhole(kCases[0].input).front(), R"(content="hi" thinking="")");
}

// Most chunks are checked and read in one pass; what that pass leaves to the
// scanner decodes the same, and a fault is reported as soon as the bytes that
// show it are here, not once the chunk ends.
TEST(StreamDecoder, WhatTheOnePassReadLeavesToTheScanner) {
  const std::string deep = "{\"unknown\":" + std::string(100, '[') + std::string(100, ']') +
                           ",\"message\":{\"content\":\"deep\"}}\n";
  EXPECT_EQ(decodeWhole(deep), std::vector<std::string>{R"(content="deep" thinking="")"});

  StreamDecoder d;
  ChatChunk chunk;
  d.Feed(R"({"message":{"content":"a"},"done":)");
  auto next = d.Next(chunk);
  ASSERT_TRUE(next.has_value() && !*next);
  d.Feed(" nope");
  next = d.Next(chunk);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().Message(), "invalid character 'o' in literal null (expecting 'u')");
}

TEST(StreamDecoder, ErrorIsSticky) {
  StreamDecoder d;
  ChatChunk chunk;
  d.Feed("{]");
  ASSERT_FALSE(d.Next(chunk).has_value());
  d.Feed("{}");
  auto again = d.Next(chunk);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(),
            "invalid character ']' looking for beginning of object key string");
  EXPECT_FALSE(d.End().has_value());
}

TEST(StreamDecoder, BoundsHostileInput) {
  {
    SCOPED_TRACE("nesting");
    std::string deep = "{\"a\":" + std::string(StreamDecoder::kMaxDepth, '[');
    EXPECT_EQ(decodeWhole(deep).back(), "error: exceeded max depth");
  }
  {
    SCOPED_TRACE("a value that never ends");
    StreamDecoder d;
    d.Feed("{\"message\":{\"content\":\"");
    const std::string piece(1 << 20, 'a');
    ChatChunk chunk;
    Result<bool> next;
    for (size_t fed = 0; fed <= StreamDecoder::kMaxValueBytes; fed += piece.size()) {
      d.Feed(piece);
      next = d.Next(chunk);
      if (!next) break;
      ASSERT_FALSE(*next);
    }
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().Message(), "chat chunk larger than 67108864 bytes");
  }
}

}  // namespace
}  // namespace nimbrel::backend
