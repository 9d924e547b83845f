/*
 * Tests how tool calls that a model wrote as text are recovered. RecoverTextCalls takes a whole
 * answer and a predicate for known tool names, and returns the calls with compactly serialized
 * arguments, or nothing when the answer must stay text. TextCallHold takes a streamed answer piece
 * by piece and says whether to hold it back as a possible call. Its verdict after the last piece
 * must not depend on where the pieces were split, and once it releases an answer it does not hold
 * it again.
 */
#include "agent/text_calls.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace nimbrel::agent {
namespace {

// The registry of these tests: two tools and an alias.
bool known(std::string_view name) {
  // std::less<> makes the set transparent, so contains takes the string_view without building a
  // std::string.
  static const std::set<std::string, std::less<>> kNames = {"read_file", "list_dir", "cat"};
  return kNames.contains(name);
}

// "name args; name args" for the recovered calls, "TEXT" when the answer
// stays text.
std::string recover(std::string_view answer) {
  std::optional<std::vector<backend::ToolCall>> calls = RecoverTextCalls(answer, known);
  if (!calls) return "TEXT";
  std::string out;
  for (const backend::ToolCall& c : *calls) {
    if (!out.empty()) out += "; ";
    // Arguments come back as compact JSON, so the expected strings have no spaces even where the
    // answer had them.
    out += c.Name + " " + c.Arguments;
  }
  return out;
}

// name labels a failure, answer is the model's text, and want is what recover() must return.
struct Case {
  std::string_view name;
  std::string_view answer;
  std::string_view want;
};

// Answers written down from what local models print when they write their
// call instead of making it.
TEST(TextCalls, RecoversCallsWrittenAsText) {
  // Accepted shapes include a bare object with arguments or parameters, with white space around
  // it. A fence may be json in either case or have no language, and CRLF lines are allowed.
  // <tool_call> tags may be closed or left open at the end, and may hold a fence. Several calls
  // may come as tagged blocks, a JSON array, or objects on separate lines. Arguments may be a JSON
  // string holding an object, or null, which is read as {}. A type "function" wrapper and an id
  // are accepted too. Numbers keep their written form, 1.50e2 and not 150.
  const Case kCases[] = {
      {"bare object with arguments", R"({"name": "read_file", "arguments": {"path": "a.txt"}})",
       R"(read_file {"path":"a.txt"})"},
      {"bare object with parameters (llama 3)",
       R"({"name": "list_dir", "parameters": {"path": "."}})", R"(list_dir {"path":"."})"},
      {"white space and indentation around it",
       "\n\n  {\n    \"name\": \"read_file\",\n    \"arguments\": {\n      \"path\": "
       "\"src/main.cpp\"\n"
       "    }\n  }\n",
       R"(read_file {"path":"src/main.cpp"})"},
      {"fenced json block",
       "```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}\n```",
       R"(read_file {"path":"a.txt"})"},
      {"fence without a language", "```\n{\"name\": \"list_dir\", \"arguments\": {}}\n```\n",
       "list_dir {}"},
      {"fence with JSON in capitals",
       "```JSON\r\n{\"name\": \"list_dir\", \"arguments\": {}}\r\n```", "list_dir {}"},
      {"tool_call tags (qwen, hermes)",
       "<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}\n</tool_call>",
       R"(read_file {"path":"a.txt"})"},
      {"tag left open at the end",
       "<tool_call>\n{\"name\": \"list_dir\", \"arguments\": {\"path\": \"src\"}}",
       R"(list_dir {"path":"src"})"},
      {"fenced block inside tags",
       "<tool_call>\n```json\n{\"name\": \"list_dir\", \"arguments\": {}}\n```\n</tool_call>",
       "list_dir {}"},
      {"two tagged calls",
       "<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a\"}}\n</tool_call>\n"
       "<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"b\"}}\n</tool_call>",
       R"(read_file {"path":"a"}; read_file {"path":"b"})"},
      {"a list of calls",
       R"([{"name": "list_dir", "arguments": {"path": "."}}, {"name": "read_file", "arguments": {"path": "go.mod"}}])",
       R"(list_dir {"path":"."}; read_file {"path":"go.mod"})"},
      {"two bare objects on their own lines",
       "{\"name\": \"read_file\", \"arguments\": {\"path\": \"a\"}}\n"
       "{\"name\": \"read_file\", \"arguments\": {\"path\": \"b\"}}",
       R"(read_file {"path":"a"}; read_file {"path":"b"})"},
      {"an alias", R"({"name": "cat", "arguments": {"path": "a.txt"}})", R"(cat {"path":"a.txt"})"},
      {"arguments as a JSON string (OpenAI style)",
       R"({"name": "read_file", "arguments": "{\"path\": \"a.txt\"}"})",
       R"(read_file {"path":"a.txt"})"},
      {"null arguments", R"({"name": "list_dir", "arguments": null})", "list_dir {}"},
      {"the chat protocol's wrapping",
       R"({"type": "function", "function": {"name": "read_file", "arguments": {"path": "a.txt"}}})",
       R"(read_file {"path":"a.txt"})"},
      {"numbers kept as written",
       R"({"name": "read_file", "arguments": {"path": "a", "limit": 1.50e2}})",
       R"(read_file {"path":"a","limit":1.50e2})"},
      {"an id beside the call", R"({"id": "call_1", "name": "list_dir", "arguments": {}})",
       "list_dir {}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recover(c.answer), c.want);
  }
}

// Near misses: each must stay an answer, since running a tool the model did
// not ask for is worse than showing its text.
TEST(TextCalls, NearMissesStayText) {
  // One unknown name, even in a list of known calls, turns the whole answer back into text. So
  // does prose before or after the call, a fence in another language or one never closed, and a
  // fenced example with text around it; an unclosed tag, by contrast, is accepted. A name without
  // an arguments key stays text, as does a name with version or description beside it, a
  // non-string name, or a name given twice. Arguments that are a plain string, an empty list, a
  // list of strings, empty tags or an empty fence also stay text.
  const Case kCases[] = {
      {"prose that mentions a tool", "I'll use read_file to look at a.txt first.", "TEXT"},
      {"an unknown name", R"({"name": "delete_everything", "arguments": {"path": "/"}})", "TEXT"},
      {"one unknown name in a list",
       R"([{"name": "read_file", "arguments": {}}, {"name": "rm", "arguments": {}}])", "TEXT"},
      {"broken JSON", R"({"name": "read_file", "arguments": {"path": "a.txt"})", "TEXT"},
      {"single quotes", "{'name': 'read_file', 'arguments': {'path': 'a.txt'}}", "TEXT"},
      {"JSON in the middle of prose",
       "Let me read it: {\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}} and see.",
       "TEXT"},
      {"prose after the call",
       "{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}\nThis reads the file.",
       "TEXT"},
      {"a code example in an answer about JSON",
       "A tool call looks like this:\n\n```json\n{\"name\": \"read_file\", \"arguments\": "
       "{\"path\": \"a.txt\"}}\n```\n\nThe server then answers with the file.",
       "TEXT"},
      {"a fenced example in another language",
       "```python\n{\"name\": \"read_file\", \"arguments\": {}}\n```", "TEXT"},
      {"a record that has a name", R"({"name": "read_file", "version": "1.0.0"})", "TEXT"},
      {"a name without arguments", R"({"name": "read_file"})", "TEXT"},
      {"a tool description",
       R"({"name": "read_file", "description": "Reads a file", "arguments": {}})", "TEXT"},
      {"arguments that are not an object", R"({"name": "read_file", "arguments": "path=a.txt"})",
       "TEXT"},
      {"an empty list", "[]", "TEXT"},
      {"a list of plain values", R"(["read_file", "list_dir"])", "TEXT"},
      {"an empty fence", "```json\n```", "TEXT"},
      {"a fence never closed", "```json\n{\"name\": \"list_dir\", \"arguments\": {}}", "TEXT"},
      {"empty tags", "<tool_call></tool_call>", "TEXT"},
      {"a name that is not a string", R"({"name": 7, "arguments": {}})", "TEXT"},
      {"the name twice", R"({"name": "read_file", "name": "list_dir", "arguments": {}})", "TEXT"},
      {"a wrapper of another type",
       R"({"type": "tool", "function": {"name": "read_file", "arguments": {}}})", "TEXT"},
      {"white space only", " \n\t", "TEXT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recover(c.answer), c.want);
  }
}

// What the hold says after the whole answer, fed in every two-way split:
// the verdict may not depend on where the stream broke the text.
TEST(TextCalls, HoldIsTheSameForEverySplit) {
  struct HoldCase {
    std::string_view answer;
    bool held;
  };
  const HoldCase kCases[] = {
      {R"({"name": "read_file", "arguments": {"path": "a.txt"}})", true},
      {"  \n[{\"name\": \"list_dir\", \"arguments\": {}}]", true},
      {"```json\n{\"name\": \"list_dir\"}\n```", true},
      {"```\n{}\n```", true},
      {"<tool_call>\n{}\n</tool_call>", true},
      {"Hello! How can I help?", false},
      {"[link](http://example.com) is the page", false},
      {"{not json at all}", false},
      {"[1] Knuth, The Art of Computer Programming", false},
      {"{} is an empty object", false},
      {"```python\nprint(1)\n```", false},
      {"<b>bold</b>", false},
      {"`code` first", false},
  };
  for (const HoldCase& c : kCases) {
    for (size_t cut = 0; cut <= c.answer.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.answer << " split at " << cut);
      TextCallHold hold;
      // Feeding the same hold twice builds the answer as a stream would deliver it. A cut at 0
      // feeds an empty string first.
      bool held = hold.Feed(c.answer.substr(0, cut));
      held = hold.Feed(c.answer.substr(cut));
      EXPECT_EQ(held, c.held);
    }
  }
}

// Once released, the answer stays text whatever follows.
TEST(TextCalls, ReleasedAnswerStaysReleased) {
  // White space alone keeps the answer held. The first text that cannot start a call releases it,
  // and a valid call fed after that does not bring the hold back.
  TextCallHold hold;
  EXPECT_TRUE(hold.Feed("  "));
  EXPECT_FALSE(hold.Feed("Sure"));
  EXPECT_FALSE(hold.Feed(R"({"name": "read_file", "arguments": {}})"));
}

}  // namespace
}  // namespace nimbrel::agent
