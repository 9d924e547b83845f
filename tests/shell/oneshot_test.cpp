/*
 * Tests the one-shot output modes and prompt reading. events splits output into lines and checks
 * that each is valid UTF-8 and parses as one JSON object. playTurn replays a fixed turn through
 * the UI interface, with a status line, two tool calls (one denied), reasoning and an answer. JSON
 * mode is checked for its event sequence and escaping, and text mode for which stream receives
 * what. ReadPrompt takes the prompt from its argument, or from the stream when given "-".
 */
#include "shell/oneshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace nimbrel::shell {
namespace {

using namespace std::string_literals;

// Every line of out as a parsed event; fails the test on a line that is not
// valid UTF-8 or not one JSON object.
std::vector<nlohmann::json> events(const std::string& out) {
  std::vector<nlohmann::json> parsed;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(utf8::Valid(line)) << line;
    // With exceptions off, bad input parses to a discarded value, which is not an object, so the
    // check below reports it instead of throwing.
    nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(e.is_object()) << line;
    parsed.push_back(e);
  }
  return parsed;
}

std::vector<std::string> types(const std::vector<nlohmann::json>& evs) {
  std::vector<std::string> t;
  // An event without a type shows as an empty string rather than throwing.
  for (const auto& e : evs) t.push_back(e.value("type", ""));
  return t;
}

// A turn as the agent reports it: the status line, a reply that calls two
// tools (the second denied), a reply with reasoning and the answer.
void playTurn(api::UI& ui, std::string_view answer) {
  // This first thinking phase carries only a status line, which the tests expect not to appear as
  // reasoning.
  ui.StartThinking();
  ui.Thinking("Waiting for backend ...");
  ui.StartThinking();
  ui.Text("Let me look. ");
  ui.StopThinking();
  ui.ToolCall("read_file", R"({"path":"a.txt"})");
  ui.ToolResult("read_file", "(1 lines, 4 bytes)", std::nullopt);
  ui.ToolOutcome("read_file", api::ToolStatus::kOk, "abc\n");
  ui.ToolCall("write_file", R"({"path":"b.txt",)");
  ui.ToolResult("write_file", "denied by user", std::nullopt);
  ui.ToolOutcome("write_file", api::ToolStatus::kDenied,
                 "The user denied permission to run this tool.");
  ui.StartThinking();
  ui.Thinking("hmm");
  ui.Text(std::string(answer));
  ui.StopThinking();
  const backend::Usage usage{.PromptTokens = 12, .CompletionTokens = 3};
  ui.Done(std::chrono::milliseconds(1500), &usage);
}

TEST(OneShotUI, JsonEventsPairCallsAndKeepOnlyTheFinalAnswer) {
  std::ostringstream out, err;
  OneShotUI ui(OutputFormat::kJson, out, err);
  ui.Start({.Model = "m", .Server = "http://s", .Workspace = "/w"});
  playTurn(ui, "Done.");
  ui.End("ok");
  const auto evs = events(out.str());
  // Each ToolResult and ToolOutcome pair yields one tool_result event, and the status-only
  // thinking phase yields none.
  EXPECT_EQ(types(evs),
            (std::vector<std::string>{"start", "text", "tool_call", "tool_result", "tool_call",
                                      "tool_result", "reasoning", "text", "usage", "end"}));
  ASSERT_EQ(evs.size(), 10u);
  EXPECT_TRUE(evs[0]["session_file"].is_null());
  EXPECT_EQ(evs[2]["arguments"], nlohmann::json::parse(R"({"path":"a.txt"})"));
  EXPECT_EQ(evs[3]["id"], evs[2]["id"]);
  EXPECT_EQ(evs[3]["output"], "abc\n");
  EXPECT_EQ(evs[4]["arguments"], R"({"path":"b.txt",)") << "invalid JSON stays a string";
  EXPECT_EQ(evs[5]["status"], "denied");
  EXPECT_NE(evs[5]["id"], evs[3]["id"]);
  EXPECT_EQ(evs[6]["text"], "hmm") << "the status line is not reasoning";
  EXPECT_EQ(evs[8]["duration_ms"], 1500);
  EXPECT_EQ(evs[9]["answer"], "Done.");
  EXPECT_EQ(err.str(), "");
}

TEST(OneShotUI, EveryLineIsValidJsonAndUtf8WhateverTheTextHolds) {
  // Mixes invalid and truncated UTF-8, an escape sequence, a NUL byte, a line separator and markup
  // characters into every field.
  const std::string nasty = "caf\xc3 \xff\xfe \x1b]52;c;AAAA\x07 x\0y \xe2\x82 \u2028 </script>&"s;
  std::ostringstream out, err;
  OneShotUI ui(OutputFormat::kJson, out, err);
  ui.Start({.Model = nasty, .Server = nasty, .Workspace = nasty, .SessionFile = nasty});
  playTurn(ui, nasty);
  ui.Notice(nasty);
  ui.ToolCall(nasty, nasty);
  ui.ToolOutcome(nasty, api::ToolStatus::kError, nasty);
  ui.ReportError(nasty);
  ui.End("error");
  const auto evs = events(out.str());
  // Fourteen events: start, eight from the turn, one each from the five calls after it, and end.
  ASSERT_EQ(evs.size(), 14u);
  EXPECT_TRUE(evs[0]["session_file"].is_string());
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
}

TEST(OneShotUI, PlainTextPutsTheAnswerAloneOnStandardOutput) {
  std::ostringstream out, err;
  OneShotUI ui(OutputFormat::kText, out, err);
  ui.Start({.Model = "m"});
  playTurn(ui, "The **answer**\x1b[2J");
  ui.End("ok");
  // Only the final answer reaches standard output, with markdown kept and the escape byte shown as
  // visible text.
  EXPECT_EQ(out.str(), "The **answer**^[[2J\n");
  EXPECT_EQ(err.str(),
            "> read_file {\"path\":\"a.txt\"}\n"
            "< read_file ok (1 lines, 4 bytes)\n"
            "> write_file {\"path\":\"b.txt\",\n"
            "< write_file denied (not allowed; --allow write_file runs it)\n");
}

TEST(ReadPrompt, ArgumentOrStandardInput) {
  // One mebibyte plus a newline, a NUL and three bytes: the size check proves reading does not
  // stop at the first line or at the NUL.
  std::istringstream big(std::string(1 << 20, 'x') + std::string("\n\0end", 5), std::ios::binary);
  Result<std::string> fromIn = ReadPrompt("-", big);
  ASSERT_TRUE(fromIn);
  EXPECT_EQ(fromIn->size(), (1u << 20) + 5);
  std::istringstream unused("ignored");
  EXPECT_EQ(ReadPrompt("hello", unused).value_or(""), "hello");
  std::istringstream blank(" \n\t");
  // Input holding only whitespace counts as empty.
  EXPECT_EQ(ReadPrompt("-", blank).error().Message(), "empty");
}

}  // namespace
}  // namespace nimbrel::shell
