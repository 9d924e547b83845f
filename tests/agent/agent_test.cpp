/*
 * Tests the Agent's turn loop against fake backend, tools, approver, UI and settings store. Each
 * test queues scripted replies on the fake backend, runs one or more prompts, then compares the UI
 * call log, the recorded history and the requests the backend saw. The fixture builds each agent
 * in a fresh temporary directory and waits for its start-up work, so tests begin from a settled
 * state. Histories are reduced to one word per message, so a whole conversation is checked as one
 * string.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/fakes.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace nimbrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::CallEv;
using testing::DoneEv;
using testing::ErrorEv;
using testing::FakeApprover;
using testing::FakeBackend;
using testing::FakeTool;
using testing::RecordingStore;
using testing::RecordingUI;
using testing::Reply;
using testing::TextEv;
using testing::TextReply;
using testing::ThinkEv;
using Strings = std::vector<std::string>;

// Roles (and tool names) of a history, one word per message: "system user
// assistant tool:read_file".
std::string shape(const std::vector<backend::Message>& msgs) {
  // A separator goes in only before non-first entries: {system, tool with ToolName read_file}
  // gives "system tool:read_file", and an empty list gives "".
  std::string out;
  for (const backend::Message& m : msgs) {
    if (!out.empty()) out += " ";
    out += m.Role;
    if (!m.ToolName.empty()) out += ":" + m.ToolName;
  }
  return out;
}

// Every test runs in a fresh working directory, since the agent saves
// .nimbrel/settings.json there.
class AgentTest : public ::testing::Test {
 protected:
  // The second FakeTool argument marks read_file read-only and write_file not, so only write_file
  // calls reach the approver. Registration order is the order of req.Tools. "file text\n" is 10
  // bytes on one line, the "(1 lines, 10 bytes)" summary the tests expect.
  AgentTest() {
    settings->Backend.Url = "http://127.0.0.1:1";
    settings->Backend.Model = "m1";
    reader->output = {"file text\n", std::nullopt};
    reader->quiet = true;
    registry->Register(reader);
    registry->Register(writer);
  }

  // The default instruction list has one entry, the second system message every fixture history
  // starts with. The factory records each URL and hands out a fresh FakeBackend; it is only called
  // when the backend is switched.
  std::unique_ptr<Agent> make(const Strings& mds = {"project rules"}) {
    auto a = std::make_unique<Agent>(be, registry, approver, ui, settings, store, mds, dir.path(),
                                     [this](const std::string& url) {
                                       factoryUrls.push_back(url);
                                       return std::make_shared<FakeBackend>();
                                     });
    // The start-up work (save, window lookup) is done before a test looks.
    EXPECT_TRUE(a->AwaitStartup(Context::Background()));
    return a;
  }

  Result<void> run(Agent& a, const std::string& prompt) {
    return a.Run(Context::Background(), prompt);
  }

  // dir.path() is passed to the agent as its working directory, so settings saves and @-references
  // stay inside this test's temporary tree.
  nimbrel::testing::TempDir dir;
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<FakeBackend> be = std::make_shared<FakeBackend>();
  std::shared_ptr<tools::Registry> registry = std::make_shared<tools::Registry>();
  std::shared_ptr<FakeTool> reader = std::make_shared<FakeTool>("read_file", true);
  std::shared_ptr<FakeTool> writer = std::make_shared<FakeTool>("write_file", false);
  std::shared_ptr<FakeApprover> approver = std::make_shared<FakeApprover>();
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
  std::shared_ptr<config::Settings> settings = std::make_shared<config::Settings>();
  Strings factoryUrls;
};

TEST(SystemPrompt, TitleFirstSentenceAndSectionsInOrder) {
  const std::string p(systemPrompt);
  // rfind with position 0 can only match at the start, so comparing with 0 is a prefix check on
  // the title and first sentence.
  EXPECT_EQ(p.rfind("# SYSTEM.md\n\nYou are a coding assistant operating inside a user's "
                    "workspace via tools.",
                    0),
            0u);
  // Each heading is searched from one past the previous hit, so a heading that appears earlier
  // than the one before it is not found and the test fails.
  size_t at = 0;
  for (const char* heading :
       {"\n## Tool usage\n", "\n## File and directory handling with tools\n",
        "\n## User responses\n", "\n## Web Usage\n", "\n## Git usage\n", "\n## Sandbox\n"}) {
    SCOPED_TRACE(heading);
    size_t found = p.find(heading, at);
    ASSERT_NE(found, std::string::npos);
    at = found + 1;
  }
  EXPECT_TRUE(p.ends_with("\n\n"));
}

TEST_F(AgentTest, HistoryStartsWithTheSystemBlockIncludingEmptyInstructions) {
  // Every instruction string, the empty one too, becomes its own system message after
  // systemPrompt.
  auto a = make({"rules one", ""});
  std::vector<backend::Message> h = a->History();
  ASSERT_EQ(shape(h), "system system system");
  EXPECT_EQ(h[0].Content, systemPrompt);
  EXPECT_EQ(h[1].Content, "rules one");
  EXPECT_EQ(h[2].Content, "");
}

TEST_F(AgentTest, TextOnlyTurn) {
  auto a = make();
  be->replies.push_back(
      Reply{std::nullopt, {ThinkEv("hmm"), TextEv("hel"), TextEv("lo"), DoneEv(42, 7)}});
  ASSERT_TRUE(run(*a, "hi"));

  // The indicator first shows the waiting text, then restarts once the stream begins. Reasoning is
  // shown but not recorded, and "Done 42/7" carries the DoneEv's prompt and reply token counts.
  EXPECT_EQ(ui->calls,
            (Strings{"StartThinking", "Thinking Waiting for backend ...", "StartThinking",
                     "Thinking hmm", "Text hel", "Text lo", "StopThinking", "Done 42/7"}));
  std::vector<backend::Message> h = a->History();
  ASSERT_EQ(shape(h), "system system user assistant");
  EXPECT_EQ(h[2].Content, "hi");
  EXPECT_EQ(h[3].Content, "hello");  // reasoning is not recorded
  EXPECT_EQ(a->LastPromptTokens(), 42);

  ASSERT_EQ(be->requests.size(), 1u);
  const backend::ChatRequest& req = be->requests[0];
  EXPECT_EQ(req.Model, "m1");
  EXPECT_EQ(shape(req.Messages), "system system user");
  EXPECT_EQ(req.Messages[0].Content, systemPrompt);
  ASSERT_EQ(req.Tools.size(), 2u);
  EXPECT_EQ(req.Tools[0].Name, "read_file");
  EXPECT_EQ(req.Tools[1].Name, "write_file");
  // be->windows is empty, so no window is known and the request carries no num_ctx option.
  EXPECT_FALSE(req.Options);  // no window known
}

// A reply without a Done event still completes the turn. The UI shows "Done none", and
// LastPromptTokens keeps 30 from the previous turn instead of being cleared.
TEST_F(AgentTest, StreamEndingWithoutDoneCompletesTheTurnWithoutUsage) {
  auto a = make();
  be->replies.push_back(TextReply("first", 30));
  be->replies.push_back(Reply{std::nullopt, {TextEv("partial")}});
  ASSERT_TRUE(run(*a, "one"));
  ui->calls.clear();
  ASSERT_TRUE(run(*a, "two"));
  EXPECT_EQ(ui->calls.back(), "Done none");
  EXPECT_EQ(a->LastPromptTokens(), 30);
  EXPECT_EQ(a->History().back().Content, "partial");
}

TEST_F(AgentTest, ToolCallTurnRunsToolsWithoutTheLockAndAsksAgain) {
  auto a = make();
  // A tool must be able to use the agent while it runs: the lock is free.
  std::future<int64_t> probe;
  bool lockFree = false;
  // While write_file runs, a second thread reads LastPromptTokens. If the agent held its lock
  // during tool execution, that read would block, wait_for would time out after 30 s, and lockFree
  // would stay false. probe lives outside the lambda, so the async future's destructor does not
  // block inside the tool.
  writer->onExecute = [&](const Ctx&) {
    probe = std::async(std::launch::async, [&] { return a->LastPromptTokens(); });
    lockFree = probe.wait_for(30s) == std::future_status::ready;
  };
  be->replies.push_back(Reply{std::nullopt,
                              {TextEv("Let me look."), CallEv("read_file", R"({"path":"a"})"),
                               CallEv("write_file", R"({"path":"b"})"), DoneEv(100, 5)}});
  be->replies.push_back(TextReply("Done.", 200, 3));
  ASSERT_TRUE(run(*a, "fix it"));
  EXPECT_TRUE(lockFree);

  // The reader's result is shown only as its summary, and the writer's as "ok". The approver is
  // asked only for write_file, the one tool not marked read-only.
  EXPECT_EQ(ui->calls,
            (Strings{"StartThinking", "Thinking Waiting for backend ...", "StartThinking",
                     "Text Let me look.", "StopThinking", R"(ToolCall read_file {"path":"a"})",
                     "ToolResult read_file|(1 lines, 10 bytes)|-",
                     R"(ToolCall write_file {"path":"b"})", "ToolResult write_file|ok|-",
                     "StartThinking", "Text Done.", "StopThinking", "Done 200/3"}));
  std::vector<backend::Message> h = a->History();
  ASSERT_EQ(shape(h), "system system user assistant tool:read_file tool:write_file assistant");
  EXPECT_EQ(h[3].Content, "Let me look.");
  ASSERT_EQ(h[3].ToolCalls.size(), 2u);
  EXPECT_EQ(h[3].ToolCalls[1].Arguments, R"({"path":"b"})");
  EXPECT_EQ(h[4].Content, "file text\n");  // the model gets the full output
  EXPECT_EQ(approver->asked, Strings{"write_file "});
  ASSERT_EQ(be->requests.size(), 2u);
  EXPECT_EQ(shape(be->requests[1].Messages),
            "system system user assistant tool:read_file tool:write_file");
  EXPECT_EQ(a->LastPromptTokens(), 200);
}

// Three failure paths each still yield a tool message. An unknown name gets an error without the
// approver being asked. The first write_file is denied, because answers start with false. The
// second is approved but the tool fails, giving "error: " plus the tool's message.
TEST_F(AgentTest, FailingToolsBecomeToolMessages) {
  auto a = make();
  writer->output = {"", Error("disk full")};
  approver->answers = {false, true};
  be->replies.push_back(
      Reply{std::nullopt,
            {CallEv("nope", "{}"), CallEv("write_file", "{}"), CallEv("write_file", "{}")}});
  be->replies.push_back(TextReply("ok"));
  ASSERT_TRUE(run(*a, "go"));
  std::vector<backend::Message> h = a->History();
  ASSERT_EQ(shape(h),
            "system system user assistant tool:nope tool:write_file "
            "tool:write_file assistant");
  EXPECT_EQ(h[4].Content, R"(error: unknown tool "nope")");
  EXPECT_EQ(h[5].Content, "The user denied permission to run this tool.");
  EXPECT_EQ(h[6].Content, "error: disk full");
  EXPECT_EQ(ui->calls[5], R"(ToolResult nope||unknown tool "nope")");
  EXPECT_EQ(ui->calls[7], "ToolResult write_file||denied by user");
}

// In the first reply, query a runs, the second web_search call (b) is refused with the denial
// text, and c, made through the alias "web", runs. In the next reply d runs again, so the limit
// starts over with each reply and is not reached by the alias call.
TEST_F(AgentTest, OneWebSearchPerReply) {
  auto search = std::make_shared<FakeTool>("web_search", true);
  search->aliases = {"web"};
  registry->Register(search);
  auto a = make();
  be->replies.push_back(
      Reply{std::nullopt,
            {CallEv("web_search", R"({"query":"a"})"), CallEv("web_search", R"({"query":"b"})"),
             CallEv("web", R"({"query":"c"})")}});
  be->replies.push_back(Reply{std::nullopt, {CallEv("web_search", R"({"query":"d"})")}});
  be->replies.push_back(TextReply("found"));
  ASSERT_TRUE(run(*a, "search"));

  EXPECT_EQ(search->executed,
            (Strings{R"({"query":"a"})", R"({"query":"c"})", R"({"query":"d"})"}));
  std::vector<backend::Message> h = a->History();
  ASSERT_EQ(shape(h),
            "system system user assistant tool:web_search tool:web_search tool:web "
            "assistant tool:web_search assistant");
  EXPECT_EQ(h[5].Content, "The user denied permission to run this tool.");
  // The refused call is not shown as a call, only as its result.
  const Strings& c = ui->calls;
  // The refusal sits directly between a's result and c's ToolCall, so no ToolCall line was shown
  // for b.
  auto at = std::find(c.begin(), c.end(), "ToolResult web_search||denied by user");
  ASSERT_NE(at, c.end());
  EXPECT_EQ(*(at - 1), "ToolResult web_search|ok|-");
  EXPECT_EQ(*(at + 1), R"(ToolCall web {"query":"c"})");
}

TEST_F(AgentTest, IterationLimitStopsAfterTheToolsOfTheLastReply) {
  // With a limit of 1, the first reply's tools still run. The turn then fails instead of sending a
  // second request, leaving the tool result as the last history entry and "Failed" as the last UI
  // call.
  settings->MaxToolIterations = 1;
  auto a = make();
  be->replies.push_back(Reply{std::nullopt, {CallEv("read_file", "{}"), DoneEv(5, 1)}});
  Result<void> r = run(*a, "loop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stopped after 1 tool iterations");
  EXPECT_EQ(be->requests.size(), 1u);
  EXPECT_EQ(shape(a->History()), "system system user assistant tool:read_file");
  EXPECT_EQ(ui->calls[ui->calls.size() - 2], "ToolResult read_file|(1 lines, 10 bytes)|-");
  EXPECT_EQ(ui->calls.back(), "Failed");
}

TEST_F(AgentTest, NonPositiveIterationLimitBecomes100AndIsSaved) {
  // A limit of 0 is replaced by 100 in the shared settings during start-up and written to the
  // store along with the backend model.
  settings->MaxToolIterations = 0;
  auto a = make();
  EXPECT_EQ(settings->MaxToolIterations, 100);
  const json::Json saved = store->Saved();
  EXPECT_EQ(saved["max_tool_iterations"], 100);
  EXPECT_EQ(saved["backend"]["model"], "m1");
}

// A server that takes its time over the window must not hold up start-up;
// the first turn waits for it unless the turn is cancelled first.
TEST_F(AgentTest, SlowWindowLookupBlocksOnlyTheFirstTurnAndCanBeCancelled) {
  // The agent is built directly rather than through make, so nothing waits for start-up and the
  // window is still 0. The lookup blocks on a child context, which is released either by the
  // test's answer or by cancellation of the lookup's own context.
  be->windows["m1"] = 4096;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> asked = false;
  be->onLookup = [answered, &asked](const Ctx& ctx) {
    asked = true;
    // Blocks until the test lets it answer or the lookup is cancelled.
    Ctx done = Context::WithCancel(ctx);
    std::thread release([&] {
      answered.wait();
      done->Cancel();
    });
    done->Wait();
    release.join();
  };
  Agent a(be, registry, approver, ui, settings, store, {}, dir.path(), nullptr);
  EXPECT_EQ(a.MaxContextTokens(), 0);

  Ctx interrupted = Context::WithCancel(Context::Background());
  // This thread spins until the lookup has begun, then cancels the turn. Run must return "context
  // canceled" without recording the prompt or sending a request; with no instruction files the
  // history is the lone system message.
  std::thread ctrlC([&] {
    while (!asked) std::this_thread::yield();
    interrupted->Cancel();
  });
  Result<void> r = a.Run(interrupted, "first");
  ctrlC.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_EQ(shape(a.History()), "system");  // nothing recorded
  EXPECT_TRUE(be->Requests().empty());

  // Once the lookup may answer, the second turn sees 4096 and sends it as the string option
  // num_ctx.
  answer.set_value();
  be->replies.push_back(TextReply("hi"));
  ASSERT_TRUE(run(a, "second"));
  EXPECT_EQ(a.MaxContextTokens(), 4096);
  EXPECT_EQ(be->Requests().back().Options, (backend::Options{{"num_ctx", "4096"}}));
}

TEST_F(AgentTest, DestroyingTheAgentCancelsAPendingLookup) {
  // Without cancellation on destruction, this lookup would never return and the scope's end would
  // hang. One lookup and one settings save are expected to have happened.
  be->onLookup = [](const Ctx& ctx) { ctx->Wait(); };  // a server that never answers
  {
    Agent a(be, registry, approver, ui, settings, store, {}, dir.path(), nullptr);
    a.BeginStartup();
  }
  ASSERT_EQ(be->contextLookups.size(), 1u);
  EXPECT_EQ(store->Saves(), 1u);
}

TEST_F(AgentTest, SwitchingModelsCancelsTheStartupLookup) {
  be->windows["m1"] = 4096;
  be->windows["m2"] = 32000;
  std::atomic<int> lookups = 0;
  // Only the first lookup (start-up, for m1) blocks until cancelled. SetModel must cancel it, and
  // its own lookup returns 32000, which the late m1 answer never overwrites.
  be->onLookup = [&lookups](const Ctx& ctx) {
    if (lookups++ == 0) ctx->Wait();  // only the start-up lookup hangs
  };
  Agent a(be, registry, approver, ui, settings, store, {}, dir.path(), nullptr);
  a.BeginStartup();
  ASSERT_TRUE(a.SetModel(Context::Background(), "m2"));
  EXPECT_EQ(a.MaxContextTokens(), 32000);  // the stale answer never lands
  EXPECT_EQ(store->Saved()["backend"]["model"], "m2");
}

TEST_F(AgentTest, RequestsCarryTheWindowOnceKnown) {
  be->windows["m1"] = 4096;
  auto a = make();
  EXPECT_EQ(a->MaxContextTokens(), 4096);
  be->replies.push_back(TextReply("a"));
  ASSERT_TRUE(run(*a, "x"));
  EXPECT_EQ(be->requests[0].Options, (backend::Options{{"num_ctx", "4096"}}));

  // Extra options are merged in; an explicit num_ctx wins and Options stays
  // as it was.
  a->Options = backend::Options{{"temperature", "0.2"}};
  be->replies.push_back(TextReply("b"));
  ASSERT_TRUE(run(*a, "y"));
  EXPECT_EQ(be->requests[1].Options,
            (backend::Options{{"num_ctx", "4096"}, {"temperature", "0.2"}}));
  // A user-set num_ctx replaces the known window in the request, and Options still reads back as
  // set, so the merge is not written back into it.
  a->Options = backend::Options{{"num_ctx", "999"}};
  be->replies.push_back(TextReply("c"));
  ASSERT_TRUE(run(*a, "z"));
  EXPECT_EQ(be->requests[2].Options, (backend::Options{{"num_ctx", "999"}}));
  EXPECT_EQ(a->Options, (backend::Options{{"num_ctx", "999"}}));
}

// The backend's error is wrapped with "backend chat: " and kept as the cause. The indicator is
// stopped before "Failed", and the prompt stays in history, so the next turn adds a second user
// message in a row.
TEST_F(AgentTest, RefusedRequestStopsTheIndicatorAndKeepsThePrompt) {
  auto a = make();
  be->replies.push_back(Reply{Error("post to ollama: connection refused"), {}});
  Result<void> r = run(*a, "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "backend chat: post to ollama: connection refused");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Message(), "post to ollama: connection refused");
  EXPECT_EQ(ui->calls, (Strings{"StartThinking", "Thinking Waiting for backend ...", "StopThinking",
                                "Failed"}));
  EXPECT_EQ(shape(a->History()), "system system user");

  // Nothing is rolled back: the next turn follows the failed one.
  be->replies.push_back(TextReply("hi"));
  ASSERT_TRUE(run(*a, "again"));
  EXPECT_EQ(shape(a->History()), "system system user user assistant");
}

// A stream error drops the partial text and the half-streamed call: nothing is recorded for the
// assistant, read_file never runs, and LastPromptTokens keeps 77 from the earlier turn. The error
// gains the prefix "stream: ".
TEST_F(AgentTest, StreamErrorDropsThePartialReply) {
  auto a = make();
  be->replies.push_back(TextReply("earlier", 77));
  ASSERT_TRUE(run(*a, "one"));
  ui->calls.clear();
  be->replies.push_back(Reply{std::nullopt,
                              {TextEv("half"), CallEv("read_file", "{}"),
                               ErrorEv(Error("decode stream: unexpected EOF"))}});
  Result<void> r = run(*a, "two");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stream: decode stream: unexpected EOF");
  // The console drops the half answer so it cannot lead the next one.
  EXPECT_EQ(ui->calls.back(), "Failed");
  EXPECT_EQ(ui->calls[ui->calls.size() - 2], "StopThinking");
  EXPECT_EQ(shape(a->History()), "system system user assistant user");
  EXPECT_EQ(a->LastPromptTokens(), 77);
  EXPECT_TRUE(reader->executed.empty());
}

// A stream that closes because the user interrupted it keeps its text, and
// the console marks the answer interrupted instead of printing usage.
TEST_F(AgentTest, InterruptedStreamThatClosesIsMarkedInterrupted) {
  auto a = make();
  Ctx turn = Context::WithCancel(Context::Background());
  be->replies.push_back(Reply{std::nullopt, {TextEv("partial")}});
  // The first Text call cancels the turn. Because the stream then closes normally, Run succeeds,
  // the text is kept, and the console ends with "Failed interrupted".
  ui->onText = [&] { turn->Cancel(); };
  ASSERT_TRUE(a->Run(turn, "one"));
  EXPECT_EQ(ui->calls.back(), "Failed interrupted");
  EXPECT_EQ(a->History().back().Content, "partial");
}

// An interrupt while tools run: the calls after it are neither asked about
// nor run, each still has its result, and the next request ends the turn.
TEST_F(AgentTest, CancelWhileToolsRunSkipsTheRemainingCalls) {
  auto a = make();
  Ctx turn = Context::WithCancel(Context::Background());
  // Cancelling inside read_file means write_file is neither approved nor run, yet still gets
  // "error: context canceled" as its result. The following request then fails with an error of
  // kind kCanceled.
  reader->onExecute = [&](const Ctx&) { turn->Cancel(); };
  be->replies.push_back(
      Reply{std::nullopt, {CallEv("read_file", "{}"), CallEv("write_file", "{}")}});
  Result<void> r = a->Run(turn, "go");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "backend chat: post to ollama: context canceled");
  EXPECT_TRUE(r.error().Is(ErrKind::kCanceled));
  EXPECT_TRUE(approver->asked.empty());
  EXPECT_TRUE(writer->executed.empty());
  EXPECT_EQ(shape(a->History()), "system system user assistant tool:read_file tool:write_file");
  EXPECT_EQ(a->History().back().Content, "error: context canceled");
}

// Reset clears the token count to 0 but keeps the known window of 8192 and the two system
// messages. The next request holds only those plus the new prompt.
TEST_F(AgentTest, ResetKeepsTheSystemBlockAndTheWindow) {
  be->windows["m1"] = 8192;
  auto a = make();
  be->replies.push_back(TextReply("a", 500));
  ASSERT_TRUE(run(*a, "first"));
  EXPECT_EQ(a->LastPromptTokens(), 500);
  a->Reset();
  EXPECT_EQ(a->LastPromptTokens(), 0);
  EXPECT_EQ(a->MaxContextTokens(), 8192);
  EXPECT_EQ(shape(a->History()), "system system");
  be->replies.push_back(TextReply("b"));
  ASSERT_TRUE(run(*a, "second"));
  EXPECT_EQ(shape(be->requests.back().Messages), "system system user");
  EXPECT_EQ(be->requests.back().Messages[2].Content, "second");
}

TEST_F(AgentTest, PromptReferencesAreExpandedBeforeTheyAreRecorded) {
  // The file is written under .nimbrel, and "@notes.md" in the prompt is replaced in place by a
  // block headed "--- @notes.md ---" with the file's text. The spaces around the reference are
  // kept.
  dir.Write(".nimbrel/notes.md", "N");
  auto a = make();
  be->replies.push_back(TextReply("ok"));
  ASSERT_TRUE(run(*a, "see @notes.md please"));
  EXPECT_EQ(a->History()[2].Content, "see \n--- @notes.md ---\nN\n please");
}

}  // namespace
}  // namespace nimbrel::agent

namespace nimbrel::agent {
namespace {

// Scans every call in order; an empty list gives false.
bool anyStartsWith(const std::vector<std::string>& calls, std::string_view prefix) {
  for (const std::string& c : calls) {
    if (c.starts_with(prefix)) return true;
  }
  return false;
}

// A call written as <tool_call> text and split across two events is recovered and run. Its text is
// never shown, and a Notice says it was recovered. The recorded assistant message has empty
// content and one ToolCall whose arguments are compact: {"path": "a.txt"} becomes
// {"path":"a.txt"}.
TEST_F(AgentTest, CallWrittenAsTextRunsAsACall) {
  auto a = make();
  // Split where a stream would split it.
  be->replies.push_back(Reply{
      std::nullopt,
      {TextEv("<tool_call>\n{\"name\": \"read_"),
       TextEv("file\", \"arguments\": {\"path\": \"a.txt\"}}\n</tool_call>"), DoneEv(20, 9)}});
  be->replies.push_back(TextReply("It says file text."));
  ASSERT_TRUE(run(*a, "what is in a.txt?"));

  EXPECT_EQ(reader->executed, (Strings{R"({"path":"a.txt"})"}));
  EXPECT_FALSE(anyStartsWith(ui->calls, "Text <tool_call>"));
  EXPECT_TRUE(std::find(ui->calls.begin(), ui->calls.end(),
                        "Notice recovered a tool call written as text") != ui->calls.end());
  EXPECT_TRUE(std::find(ui->calls.begin(), ui->calls.end(),
                        R"(ToolCall read_file {"path":"a.txt"})") != ui->calls.end());

  std::vector<backend::Message> h = a->History();
  ASSERT_EQ(shape(h), "system system user assistant tool:read_file assistant");
  EXPECT_EQ(h[3].Content, "");
  ASSERT_EQ(h[3].ToolCalls.size(), 1u);
  EXPECT_EQ(h[3].ToolCalls[0].Name, "read_file");
  EXPECT_EQ(h[3].ToolCalls[0].Arguments, R"({"path":"a.txt"})");
  ASSERT_EQ(be->requests.size(), 2u);
  EXPECT_EQ(be->requests[1].Messages.back().Content, "file text\n");
}

TEST_F(AgentTest, TextThatOnlyLooksLikeACallIsTheAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Strings shown;  // the Text calls
  };
  // "rm" is not registered, so the object is never run; it is held to the end and shown as one
  // Text. A leading "[" is held only until the next piece rules out a call. Prose is shown piece
  // by piece; "Text  here" has two spaces because the piece itself begins with one.
  const Case kCases[] = {
      // Held back while it might be a call, shown whole once the reply ends.
      {"unknown tool",
       {R"({"name": "rm", )", R"("arguments": {}})"},
       {R"(Text {"name": "rm", "arguments": {}})"}},
      // Shown the moment it cannot be a call, then streamed as it comes.
      {"a Markdown link",
       {"[", "docs](http://x)", " here"},
       {"Text [docs](http://x)", "Text  here"}},
      {"prose", {"Use ", "read_file"}, {"Text Use ", "Text read_file"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // be and ui are shared across cases, so the calls are cleared after make and each case queues
    // exactly one reply.
    auto a = make();
    ui->calls.clear();
    Reply reply;
    for (const std::string& p : c.pieces) reply.events.push_back(TextEv(p));
    reply.events.push_back(DoneEv(5, 1));
    be->replies.push_back(reply);
    ASSERT_TRUE(run(*a, "hi"));
    Strings shown;
    for (const std::string& call : ui->calls) {
      if (call.starts_with("Text ")) shown.push_back(call);
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_FALSE(anyStartsWith(ui->calls, "Notice"));
    EXPECT_FALSE(anyStartsWith(ui->calls, "ToolCall"));
    EXPECT_EQ(shape(a->History()), "system system user assistant");
  }
}

// When the reply holds a real call, JSON-looking text stays text: it is shown, recorded as
// content, and raises no Notice.
TEST_F(AgentTest, RealToolCallsKeepTheirTextAndNeedNoRecovery) {
  auto a = make();
  be->replies.push_back(
      Reply{std::nullopt,
            {TextEv(R"({"note": 1})"), CallEv("read_file", R"({"path":"b"})"), DoneEv(5, 1)}});
  be->replies.push_back(TextReply("done"));
  ASSERT_TRUE(run(*a, "hi"));
  EXPECT_TRUE(std::find(ui->calls.begin(), ui->calls.end(), R"(Text {"note": 1})") !=
              ui->calls.end());
  EXPECT_FALSE(anyStartsWith(ui->calls, "Notice"));
  EXPECT_EQ(a->History()[3].Content, R"({"note": 1})");
}

TEST_F(AgentTest, UsageCarriesTheWindowAndTheNextCompactionIsAnnounced) {
  be->windows["m1"] = 8192;
  struct Case {
    int64_t prompt;
    int64_t keep;  // bytes kept verbatim
    std::string lastCall;
  };
  // With a window of 8192, 6144 is exactly 75% and is announced, while 6143 is not. 8000 is about
  // 97.7% and is shown as 97, so the percentage is rounded down.
  const Case kCases[] = {
      {6143, 1, "Done 6143/2"},
      {6144, 1, "Notice context 75% full: the next request will compact earlier turns"},
      {8000, 1, "Notice context 97% full: the next request will compact earlier turns"},
      // Everything fits in what is kept verbatim: the next request will not
      // condense anything, so nothing is announced.
      {8000, 0, "Done 8000/2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.prompt);
    auto a = make();
    a->KeepRecentChars = c.keep;
    ui->calls.clear();
    be->replies.push_back(TextReply("answer", c.prompt));
    ASSERT_TRUE(run(*a, "hi"));
    EXPECT_EQ(ui->calls.back(), c.lastCall);
    // Every case, announced or not, reports usage carrying the 8192 window.
    ASSERT_TRUE(ui->lastUsage);
    EXPECT_EQ(ui->lastUsage->Window, 8192);
  }
}

}  // namespace
}  // namespace nimbrel::agent
