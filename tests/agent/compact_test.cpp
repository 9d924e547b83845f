/*
 * Tests the agent's context compaction at two levels: the pure helpers (when to compact, where to
 * cut the history, how many characters a message weighs, how older turns render as a transcript)
 * and the agent's behaviour before a turn or on an explicit Compact call. The helper tests build
 * histories whose leading system messages are padded to 50000 chars each, and every cut is counted
 * from sys onward. The Compaction fixture gives model m1 a window of 8192 tokens and measures only
 * the first turn, so the prompt size chosen there decides what the second turn does. Assertions
 * read the recorded requests, the UI call lines, the agent's history and LastPromptTokens.
 */
#include "agent/compact.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakes.h"
#include "support/temp_dir.h"

namespace nimbrel::agent {
namespace {

using testing::CallEv;
using testing::DoneEv;
using testing::ErrorEv;
using testing::FakeApprover;
using testing::FakeBackend;
using testing::FakeTool;
using testing::RecordingUI;
using testing::Reply;
using testing::TextEv;
using testing::TextReply;
using Strings = std::vector<std::string>;

// Content is exactly size chars. The arithmetic in the tool-name test below shows the role adds
// nothing, so a plain message weighs exactly size.
backend::Message msg(const std::string& role, size_t size) {
  backend::Message m;
  m.Role = role;
  m.Content = std::string(size, 'x');
  return m;
}

// Prepends sys system messages of 50000 chars each. The cut tests pass the same sys, and every
// expected cut is at least sys.
std::vector<backend::Message> history(std::initializer_list<std::pair<const char*, size_t>> rest,
                                      size_t sys = 2) {
  std::vector<backend::Message> out;
  for (size_t i = 0; i < sys; ++i) out.push_back(msg("system", 50000));
  for (const auto& [role, size] : rest) out.push_back(msg(role, size));
  return out;
}

TEST(ShouldCompact, TriggersAtTheThreshold) {
  struct Case {
    int64_t last, window;
    double threshold;
    bool want;
  };
  // A threshold of 0 acts as three quarters of the window: 6144 is 0.75 × 8192 and triggers, while
  // 6143 does not. A threshold of 0.5 moves the boundary to 4096. A zero or negative window never
  // triggers, and neither does a zero or negative last prompt size.
  const Case kCases[] = {
      {6144, 8192, 0, true},   {6143, 8192, 0, false},   {8192, 8192, -1, true},
      {4096, 8192, 0.5, true}, {4095, 8192, 0.5, false}, {6144, 0, 0, false},
      {0, 8192, 0, false},     {-5, 8192, 0, false},     {100000, -1, 0, false},
  };
  for (const Case& c : kCases) {
    // The rows have no names, so the trace prints the three inputs of a failing row.
    SCOPED_TRACE(::testing::Message() << c.last << " of " << c.window << " at " << c.threshold);
    EXPECT_EQ(shouldCompact(c.last, c.window, c.threshold), c.want);
  }
}

TEST(CompactionCut, FallsOnAUserMessage) {
  struct Case {
    const char* name;
    std::vector<backend::Message> msgs;
    int64_t keep;
    size_t want;
    size_t sys = 2;
  };
  // The result is the index where the kept tail starts, and in every row it is sys or the index of
  // a user message; returning sys means nothing is condensed. In the worked example with sys 2,
  // user messages sit at 2, 4 and 7. The tail from 4 is 1000 + 500 + 4000 + 100 = 5600 chars,
  // reaching back to 2 would add another 5000, and the expected cut is 4.
  const Case kCases[] = {
      {"the worked example",
       history({{"user", 3000},
                {"assistant", 2000},
                {"user", 1000},
                {"assistant", 500},
                {"tool", 4000},
                {"user", 100}}),
       0, 4},
      {"everything fits: nothing to condense",
       history({{"user", 10}, {"assistant", 10}, {"user", 10}}), 0, 2},
      {"only the current prompt", history({{"user", 90000}}), 0, 2},
      {"a single long turn stays whole",
       history({{"user", 100}, {"assistant", 50000}, {"tool", 50000}, {"assistant", 10}}), 0, 2},
      {"the last turn alone exceeds keep",
       history({{"user", 10}, {"assistant", 10}, {"user", 10}, {"tool", 9000}}), 0, 4},
      {"no user message at all", history({{"assistant", 10}, {"tool", 10}}), 0, 2},
      {"empty conversation", history({}), 0, 2},
      {"keep given explicitly",
       history({{"user", 10},
                {"assistant", 10},
                {"user", 10},
                {"assistant", 10},
                {"user", 10},
                {"assistant", 10}}),
       45, 4},
      {"exactly keep still fits",
       history({{"user", 10}, {"assistant", 10}, {"user", 10}, {"assistant", 10}}), 40, 2},
      {"no system block", history({{"user", 9000}, {"assistant", 10}, {"user", 10}}, 0), 0, 2, 0},
  };
  // The explicit-keep rows fix the comparison. With keep 45, six 10-char messages give a tail of
  // 40 from index 4 and 60 from index 2, so the cut is 4. A tail exactly equal to keep (40 of 40)
  // still fits, so nothing is cut. A turn is never split: when the last turn alone is over budget,
  // the cut still lands on its user message.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compactionCut(c.msgs, c.sys, c.keep), c.want);
  }
}

TEST(CompactionCut, CountsToolNamesAndCalls) {
  std::vector<backend::Message> h = history({{"user", 10}, {"user", 10}});
  backend::Message call = msg("assistant", 0);
  call.ToolCalls = {{"read_file", std::string(7000, 'a')}};
  backend::Message result = msg("tool", 900);
  result.ToolName = "read_file";
  h.push_back(call);
  h.push_back(result);
  // The tool name is counted along with the text. The call weighs 9 chars of read_file plus its
  // 7000 argument chars, and the result weighs its 900 chars of content plus the 9-char ToolName.
  EXPECT_EQ(estimateChars(call), 7009u);
  EXPECT_EQ(estimateChars(result), 909u);
  // 10 + 7009 + 909 = 7928 fits; with the first user message it is 7938.
  EXPECT_EQ(compactionCut(h, 2, 7930), 3u);
  // With keep 7938 the tail reaches the first user message at 2, which is sys, so nothing would be
  // condensed.
  EXPECT_EQ(compactionCut(h, 2, 7938), 2u);
}

TEST(RenderTranscript, WritesEachRole) {
  backend::Message user = msg("user", 0);
  user.Content = "fix the bug";
  backend::Message asked = msg("assistant", 0);
  asked.ToolCalls = {{"read_file", R"({"path":"a.go"})"}, {"run_bash", "{}"}};
  backend::Message said = msg("assistant", 0);
  said.Content = "Fixed.";
  backend::Message result = msg("tool", 0);
  result.Content = "package a";
  result.ToolName = "read_file";
  backend::Message other = msg("system", 0);
  other.Content = "ignored";
  std::vector<backend::Message> msgs{user, asked, result, other, said};
  // System messages are left out. Each tool call of an assistant message gets its own "Assistant
  // called" line, and the group ends with one extra blank line. Plain assistant text and tool
  // results each end with a blank line.
  EXPECT_EQ(renderTranscript(msgs),
            "User: fix the bug\n\n"
            "Assistant called read_file({\"path\":\"a.go\"})\n"
            "Assistant called run_bash({})\n\n"
            "Result of read_file: package a\n\n"
            "Assistant: Fixed.\n\n");
}

TEST(SummarizeInstruction, OpensWithItsFixedSentence) {
  // Pins only the opening sentence of the instruction, which is also the system message of every
  // summary request checked below.
  EXPECT_TRUE(std::string(summarizeInstruction)
                  .starts_with("You are condensing an earlier portion of a coding session so it "
                               "can be continued with less context."));
}

// An agent with a window of 8192 tokens whose first turn is measured at a
// chosen prompt size, so the second turn decides about compaction.
class Compaction : public ::testing::Test {
 protected:
  // m1's window comes from be->windows through ContextLength. The extra system message "rules"
  // makes History open with systemPrompt and rules, two messages before any turn.
  Compaction() {
    settings->Backend.Model = "m1";
    be->windows["m1"] = 8192;
    agent = std::make_unique<Agent>(
        be, std::make_shared<tools::Registry>(), std::make_shared<FakeApprover>(), ui, settings,
        std::make_shared<testing::RecordingStore>(), Strings{"rules"}, dir.path(), nullptr);
    // At 10 chars this is below even the 13 chars of "second prompt", so any compaction keeps only
    // the latest turn.
    agent->KeepRecentChars = 10;
  }

  // Turn one, measured at `prompt` tokens; then turn two's reply carries no
  // usage, so LastPromptTokens afterwards shows what compaction left.
  void firstTurn(int64_t prompt) {
    be->replies.push_back(TextReply("answer one", prompt));
    ASSERT_TRUE(agent->Run(Context::Background(), "first"));
    // Clearing the log makes ui->calls start at turn two, which the index-based checks below rely
    // on.
    ui->calls.clear();
  }
  Result<void> secondTurn() {
    be->replies.push_back(Reply{std::nullopt, {TextEv("answer two")}});
    return agent->Run(Context::Background(), "second prompt");
  }

  nimbrel::testing::TempDir dir;
  std::shared_ptr<FakeBackend> be = std::make_shared<FakeBackend>();
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
  std::shared_ptr<config::Settings> settings = std::make_shared<config::Settings>();
  std::unique_ptr<Agent> agent;
};

TEST_F(Compaction, BelowTheThresholdNothingHappens) {
  firstTurn(6143);
  ASSERT_TRUE(secondTurn());
  EXPECT_EQ(be->requests.size(), 2u);
  // Six messages: the two system messages plus two user/assistant pairs. The 6143 survives because
  // turn two reported no usage.
  EXPECT_EQ(agent->History().size(), 6u);
  EXPECT_EQ(agent->LastPromptTokens(), 6143);
}

TEST_F(Compaction, AtTheThresholdTheOlderTurnIsSummarised) {
  firstTurn(6144);
  be->replies.push_back(TextReply("  The user said first.\n"));  // the summary
  ASSERT_TRUE(secondTurn());

  // Three requests: turn one, the summary request inserted before turn two, then turn two itself.
  ASSERT_EQ(be->requests.size(), 3u);
  const backend::ChatRequest& summary = be->requests[1];
  EXPECT_EQ(summary.Model, "m1");
  ASSERT_EQ(summary.Messages.size(), 2u);
  EXPECT_EQ(summary.Messages[0].Role, "system");
  EXPECT_EQ(summary.Messages[0].Content, summarizeInstruction);
  EXPECT_EQ(summary.Messages[1].Role, "user");
  EXPECT_EQ(summary.Messages[1].Content, "User: first\n\nAssistant: answer one\n\n");
  EXPECT_TRUE(summary.Tools.empty());
  // The summary request carries no tools and passes the same 8192-token window as num_ctx.
  EXPECT_EQ(summary.Options, (backend::Options{{"num_ctx", "8192"}}));

  const backend::ChatRequest& next = be->requests[2];
  ASSERT_EQ(next.Messages.size(), 4u);
  EXPECT_EQ(next.Messages[0].Content, systemPrompt);
  EXPECT_EQ(next.Messages[1].Content, "rules");
  EXPECT_EQ(next.Messages[2].Role, "user");
  // The summary is trimmed of its surrounding whitespace, prefixed with summaryPrefix and given
  // the user role, so the condensed part still opens with a user message.
  EXPECT_EQ(next.Messages[2].Content, std::string(summaryPrefix) + "The user said first.");
  EXPECT_EQ(next.Messages[3].Content, "second prompt");

  // The notice quotes the measured prompt size. It comes after the first Thinking line and before
  // turn two's own StartThinking.
  EXPECT_EQ(ui->calls, (Strings{"StartThinking", "Thinking Waiting for backend ...",
                                "Notice compacted earlier turns (prompt was ~6144 tokens)",
                                "StartThinking", "Text answer two", "StopThinking", "Done none"}));
  // The measurement is reset to 0. The history is now the two system messages, the summary, the
  // second prompt and its answer.
  EXPECT_EQ(agent->LastPromptTokens(), 0);
  EXPECT_EQ(agent->History().size(), 5u);
}

TEST_F(Compaction, BlankSummaryChangesNothing) {
  firstTurn(8000);
  be->replies.push_back(TextReply(" \n\t "));
  ASSERT_TRUE(secondTurn());
  EXPECT_EQ(be->requests.size(), 3u);
  // 8000 is past the threshold, so the summary request goes out. The blank reply leaves the
  // history whole, and the next request still holds both system messages, both first-turn messages
  // and the new prompt.
  EXPECT_EQ(be->requests[2].Messages.size(), 5u);
  for (const std::string& c : ui->calls) EXPECT_FALSE(c.starts_with("Notice")) << c;
  // The measured size reads 0 here too, although nothing was condensed.
  EXPECT_EQ(agent->LastPromptTokens(), 0);
}

TEST_F(Compaction, FailureIsANoticeAndTheTurnGoesOn) {
  struct Case {
    const char* name;
    Reply summary;
    std::string notice;
  };
  const Case kCases[] = {
      {"refused", Reply{Error("post to ollama: connection refused"), {}},
       "Notice context compaction failed: post to ollama: connection refused"},
      {"stream error", Reply{std::nullopt, {TextEv("part"), ErrorEv(Error("decode stream: x"))}},
       "Notice context compaction failed: decode stream: x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Resetting the agent and clearing the recorded requests lets both rows start alike, so the
    // request count and the notice index hold for each.
    agent->Reset();
    be->requests.clear();
    firstTurn(7000);
    be->replies.push_back(c.summary);
    ASSERT_TRUE(secondTurn());
    ASSERT_EQ(be->requests.size(), 3u);
    EXPECT_EQ(be->requests[2].Messages.size(), 5u);  // uncondensed
    // The notice is third, after StartThinking and the Thinking line, whether the backend refused
    // the request or the stream ended in an error event.
    EXPECT_EQ(ui->calls[2], c.notice);
    EXPECT_EQ(agent->LastPromptTokens(), 0);
  }
}

TEST_F(Compaction, OnlyTheCurrentPromptMeansNoRequestAndNoNotice) {
  // One long turn: the reply calls a tool and is measured above the
  // threshold, but its prompt is the only user message to keep.
  be->replies.push_back(Reply{std::nullopt, {CallEv("nope", "{}"), DoneEv(8000, 1)}});
  be->replies.push_back(Reply{std::nullopt, {TextEv("done")}});
  ASSERT_TRUE(agent->Run(Context::Background(), "only"));
  EXPECT_EQ(be->requests.size(), 2u);
  for (const std::string& c : ui->calls) EXPECT_FALSE(c.starts_with("Notice")) << c;
  EXPECT_EQ(agent->LastPromptTokens(), 0);
}

TEST_F(Compaction, NoWindowMeansNoCompaction) {
  // CtxSize 0 plus an empty windows map makes ContextLength fail with a not-found error, so the
  // agent has no window to compare against.
  settings->Backend.CtxSize = 0;
  be->windows.clear();
  auto windowless = std::make_unique<Agent>(
      be, std::make_shared<tools::Registry>(), std::make_shared<FakeApprover>(), ui, settings,
      std::make_shared<testing::RecordingStore>(), Strings{}, dir.path(), nullptr);
  // Even with the smallest keep, three turns measured at a million tokens each send only their own
  // three requests.
  windowless->KeepRecentChars = 1;
  for (int i = 0; i < 3; ++i) {
    be->replies.push_back(TextReply("a", 1000000));
    ASSERT_TRUE(windowless->Run(Context::Background(), "p"));
  }
  EXPECT_EQ(be->requests.size(), 3u);
  // The last measurement stays because nothing compacted the history.
  EXPECT_EQ(windowless->LastPromptTokens(), 1000000);
}

// A long conversation against a backend that measures each prompt as a
// quarter of its bytes, in a small window: compaction happens again and
// again, and every request stays well formed.
TEST(CompactionLongRun, SystemBlockIntactAndNoTurnSplit) {
  nimbrel::testing::TempDir dir;
  auto settings = std::make_shared<config::Settings>();
  settings->Backend.Model = "small";
  // small has no entry in be->windows; CtxSize 2000 is the small window the test runs in.
  settings->Backend.CtxSize = 2000;
  auto be = std::make_shared<FakeBackend>();
  auto registry = std::make_shared<tools::Registry>();
  auto tool = std::make_shared<FakeTool>("read_file", true);
  // Each tool result is 700 chars, a large share of the 2500-char keep.
  tool->output = {std::string(700, 'r'), std::nullopt};
  registry->Register(tool);
  auto ui = std::make_shared<RecordingUI>();

  int summaries = 0;
  int turnRequests = 0;
  size_t sys = 0;
  std::vector<backend::Message> systemBlock;
  be->respond = [&](const backend::ChatRequest& req) -> Reply {
    // A request without tools has the shape of the summary requests checked above. It gets a
    // numbered summary and does not count as a turn request.
    if (req.Tools.empty()) {
      ++summaries;
      EXPECT_EQ(req.Messages.size(), 2u);
      EXPECT_EQ(req.Messages[0].Content, summarizeInstruction);
      EXPECT_TRUE(req.Messages[1].Content.starts_with("User: "));
      return TextReply("summary " + std::to_string(summaries));
    }
    ++turnRequests;
    const auto& m = req.Messages;
    // sys comes from the agent's initial History, so these checks hold however many system
    // messages the rule list, with its empty entry, turns into.
    EXPECT_GE(m.size(), sys + 1);
    for (size_t i = 0; i < sys; ++i) {
      EXPECT_EQ(m[i].Role, systemBlock[i].Role);
      EXPECT_EQ(m[i].Content, systemBlock[i].Content);
    }
    // After the system block a turn starts: a user message (maybe the summary).
    EXPECT_EQ(m[sys].Role, "user");
    for (size_t i = sys + 1; i < m.size(); ++i) {
      // A summary may only appear at sys. summaryPrefix anywhere later would mean an older summary
      // was carried along as ordinary history.
      EXPECT_FALSE(m[i].Content.starts_with(summaryPrefix)) << "summary at " << i;
      EXPECT_NE(m[i].Role, "system");
      if (m[i].Role == "assistant") {
        // Each call is answered by exactly one tool message right after it.
        for (size_t k = 0; k < m[i].ToolCalls.size(); ++k) {
          // The EXPECT reports a call left unanswered at the end of the request, and the if keeps
          // the next line from reading past the vector.
          EXPECT_LT(i + 1 + k, m.size());
          if (i + 1 + k < m.size()) {
            EXPECT_EQ(m[i + 1 + k].Role, "tool");
          }
        }
      }
      if (m[i].Role == "tool") {
        // i - 1 is always valid here because i starts at sys + 1.
        EXPECT_TRUE(m[i - 1].Role == "assistant" || m[i - 1].Role == "tool");
      }
    }
    size_t bytes = 0;
    for (const auto& msg : m) bytes += estimateChars(msg);
    // Tokens are a quarter of estimateChars summed over the whole request, so the measurement
    // grows with the history.
    const int64_t tokens = static_cast<int64_t>(bytes / 4);
    // Every other turn calls a tool once before answering.
    if (m.back().Role == "user" && turnRequests % 2 == 0) {
      return Reply{std::nullopt, {CallEv("read_file", R"({"path":"x"})"), DoneEv(tokens, 5)}};
    }
    // Each tool turn adds roughly 1440 chars: a prompt of about 310, the call, a 709-char result
    // and this 400-char answer.
    return TextReply(std::string(400, 'a'), tokens, 100);
  };

  Agent a(be, registry, std::make_shared<FakeApprover>(), ui, settings,
          std::make_shared<testing::RecordingStore>(), {"rules", ""}, dir.path(), nullptr);
  a.KeepRecentChars = 2500;
  // Captured before any turn, this is the block that every turn request must begin with,
  // unchanged.
  systemBlock = a.History();
  sys = systemBlock.size();
  for (int turn = 0; turn < 40; ++turn) {
    SCOPED_TRACE(turn);
    ASSERT_TRUE(a.Run(Context::Background(),
                      "prompt " + std::to_string(turn) + " " + std::string(300, 'p')));
  }
  // Forty turns must produce at least three summaries. The final history must open its turns with
  // a summary and stay under 30 messages, so old turns do not pile up.
  EXPECT_GE(summaries, 3);
  std::vector<backend::Message> h = a.History();
  EXPECT_EQ(h[sys].Content.starts_with(summaryPrefix), true);
  EXPECT_LT(h.size(), 30u);
}

}  // namespace
}  // namespace nimbrel::agent

namespace nimbrel::agent {
namespace {

// /compact: the same cut and request as the automatic compaction, on demand.
TEST_F(Compaction, CompactNowSummarisesTheOlderTurns) {
  firstTurn(100);  // far below the threshold
  ASSERT_TRUE(secondTurn());
  ui->calls.clear();
  be->replies.push_back(TextReply("The user said first."));

  // Compact uses the same cut with KeepRecentChars 10. The last user message, "second prompt",
  // sits at index 4, so messages 2 and 3 are condensed, and true reports that a summary replaced
  // them.
  Result<bool> r = agent->Compact(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  ASSERT_EQ(be->requests.size(), 3u);
  // The summary request is third because both turns were sent first.
  const backend::ChatRequest& summary = be->requests[2];
  ASSERT_EQ(summary.Messages.size(), 2u);
  EXPECT_EQ(summary.Messages[0].Content, summarizeInstruction);
  EXPECT_EQ(summary.Messages[1].Content, "User: first\n\nAssistant: answer one\n\n");
  EXPECT_EQ(summary.Options, (backend::Options{{"num_ctx", "8192"}}));

  std::vector<backend::Message> h = agent->History();
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[2].Content, std::string(summaryPrefix) + "The user said first.");
  EXPECT_EQ(h[3].Content, "second prompt");
  EXPECT_EQ(h[4].Content, "answer two");
  EXPECT_EQ(agent->LastPromptTokens(), 0);
  // A manual compaction shows thinking around its request but posts no Notice.
  EXPECT_EQ(ui->calls, (Strings{"StartThinking", "Thinking Compacting ...", "StopThinking"}));
}

TEST_F(Compaction, CompactNowWithNothingOldEnoughSendsNothing) {
  // An empty history has no user message to cut at, so Compact returns false without a request.
  Result<bool> empty = agent->Compact(Context::Background());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  firstTurn(100);  // one turn: its prompt is the last user message and stays
  Result<bool> one = agent->Compact(Context::Background());
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);
  // Only turn one's request was sent, and the measured 100 stays because nothing was condensed.
  EXPECT_EQ(be->requests.size(), 1u);
  EXPECT_EQ(agent->LastPromptTokens(), 100);
}

TEST_F(Compaction, CompactNowFailuresLeaveTheHistory) {
  struct Case {
    const char* name;
    Reply summary;
    std::string err;
  };
  const Case kCases[] = {
      {"refused", Reply{Error("post to ollama: connection refused"), {}},
       "post to ollama: connection refused"},
      {"blank summary", TextReply(" \n "), "the model wrote an empty summary"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    agent->Reset();
    firstTurn(100);
    ASSERT_TRUE(secondTurn());
    be->replies.push_back(c.summary);
    Result<bool> r = agent->Compact(Context::Background());
    // Unlike automatic compaction, Compact returns these failures as errors, and a blank summary
    // becomes an error of its own.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    // Both turns stay: two system messages plus two user/assistant pairs.
    EXPECT_EQ(agent->History().size(), 6u);
  }
}

}  // namespace
}  // namespace nimbrel::agent
