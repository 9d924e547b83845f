#include "shell/repl.h"

#include <gtest/gtest.h>

#include <sstream>

#include "shell/banner.h"
#include "shell/history.h"
#include "shell/shell_fakes.h"
#include "support/temp_dir.h"

namespace nimbrel::shell {
namespace {

using testing::FakeAgent;
using testing::model;
using testing::PipedReader;

// Runs a REPL in piped mode over `input` and keeps what it printed: the
// shell's output, what the line reader wrote (prompts, menus) and standard
// error, each on its own.
struct Session {
  FakeAgent agent;
  std::ostringstream out, reader, err;
  Toggles toggles;
  int banners = 0;
  bool streaming = false, reasoning = false;

  Session() {
    toggles.Streaming = [this] { return streaming = !streaming; };
    toggles.Reasoning = [this] { return reasoning = !reasoning; };
  }

  void run(const std::string& input, std::function<std::string()> banner = nullptr) {
    PipedReader in(input, reader);
    auto repl = New(agent, *in, out, toggles, {.Err = &err});
    if (!banner) banner = [this] { return "BANNER " + std::to_string(++banners); };
    repl->Run(banner);
  }
};

TEST(REPL, CompletionListFollowsTheToggles) {
  struct Case {
    std::string name;
    bool stream, reason;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"both",
       true,
       true,
       {"/backend", "/banner", "/compact", "/context", "/exit", "/help", "/model", "/quit",
        "/reasoning", "/reset", "/settings", "/stream"}},
      {"streaming only",
       true,
       false,
       {"/backend", "/banner", "/compact", "/context", "/exit", "/help", "/model", "/quit",
        "/reset", "/settings", "/stream"}},
      // Reasoning display comes only with a streaming console.
      {"reasoning only",
       false,
       true,
       {"/backend", "/banner", "/compact", "/context", "/exit", "/help", "/model", "/quit",
        "/reset", "/settings"}},
      {"none",
       false,
       false,
       {"/backend", "/banner", "/compact", "/context", "/exit", "/help", "/model", "/quit",
        "/reset", "/settings"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeAgent ag;
    std::ostringstream out;
    PipedReader in("", out);
    Toggles t;
    if (c.stream) t.Streaming = [] { return true; };
    if (c.reason) t.Reasoning = [] { return true; };
    auto repl = New(ag, *in, out, t);
    EXPECT_EQ(in->Commands, c.want);
    EXPECT_EQ(repl->Commands(), c.want);
    EXPECT_EQ(in->FrameStyle, "38;5;111");
  }
}

TEST(REPL, HelpText) {
  EXPECT_EQ(REPL::helpText(),
            " /model     pick the model (saved to settings)\n"
            " /backend   switch backend host and model\n"
            " /settings  show the current settings\n"
            " /context   show context window usage\n"
            " /compact   condense older turns now to make room\n"
            " /reset     clear the conversation history\n"
            " /stream    toggle live answer streaming\n"
            " /reasoning toggle showing the model's reasoning\n"
            " /banner    show the welcome banner\n"
            " /quit      exit\n"
            " /help      this message");
}

TEST(REPL, PipedSessionSeparatesCommandsFromPrompts) {
  Session s;
  const size_t historyBefore = Prompts().size();
  s.run(
      "   \n"
      "  /help  \n"
      "/Help\n"
      "/model gpt-oss\n"
      "  explain main.cpp \n"
      "/banner\n");
  // Only what is not a command reaches the agent, trimmed, and is recorded.
  const std::vector<std::string> sent = {"/Help", "/model gpt-oss", "explain main.cpp"};
  EXPECT_EQ(s.agent.runs, sent);
  const auto history = Prompts();
  ASSERT_EQ(history.size(), historyBefore + 3);
  EXPECT_EQ(std::vector<std::string>(history.end() - 3, history.end()), sent);

  EXPECT_EQ(s.out.str(),
            "BANNER 1\n"  // greeting at start
            "\n"          // before the blank line
            "\n" +
                REPL::helpText() +
                "\n"
                "\n"  // /Help
                "\n"  // /model gpt-oss
                "\n"  // the prompt
                "\n"
                "\nBANNER 2\n"
                "\n"    // before end of input
                "\n");  // end of input
  EXPECT_EQ(s.err.str(), "");
  // Piped mode: plain prompts, no frame, no clearing.
  EXPECT_NE(s.reader.str().find("› "), std::string::npos);
  EXPECT_EQ(s.out.str().find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(s.reader.str().find("\x1b[2J"), std::string::npos);
}

TEST(REPL, ToggleNotices) {
  struct Case {
    std::string name;
    bool stream, reason;
    std::string want;
  };
  const Case kCases[] = {
      {"with both", true, true,
       " (streaming on)\n\n (streaming off)\n\n (reasoning on)\n\n (reasoning off)\n"},
      {"without", false, false,
       " (streaming not supported by this UI)\n\n (streaming not supported by this UI)\n\n"
       " (reasoning display not supported by this UI)\n\n"
       " (reasoning display not supported by this UI)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Session s;
    if (!c.stream) s.toggles.Streaming = nullptr;
    if (!c.reason) s.toggles.Reasoning = nullptr;
    s.run("/stream\n/stream\n/reasoning\n/reasoning\n");
    EXPECT_EQ(s.out.str(), "BANNER 1\n\n" + c.want + "\n\n");
  }
}

TEST(REPL, QuitAndExitLeaveSilently) {
  for (const std::string word : {"/quit", "/exit"}) {
    SCOPED_TRACE(word);
    Session s;
    s.run(word + "\nnever sent\n");
    EXPECT_TRUE(s.agent.runs.empty());
    EXPECT_EQ(s.out.str(), "BANNER 1\n\n");
  }
}

TEST(REPL, TurnErrorGoesToStandardErrorAndTheLoopGoesOn) {
  Session s;
  s.agent.onRun = [](const Ctx&, const std::string& line) -> Result<void> {
    if (line == "fail") return Fail(Wrap("backend chat: ", Error("connection reset")));
    // A server's words cannot clear the screen.
    if (line == "hostile") return Fail("status 500: \x1b[2J\x1b[3Jgone");
    return {};
  };
  s.run("fail\nnext\nhostile\n");
  EXPECT_EQ(s.agent.runs, (std::vector<std::string>{"fail", "next", "hostile"}));
  EXPECT_EQ(s.err.str(),
            "\nturn error: backend chat: connection reset\n"
            "\nturn error: status 500: ^[[2J^[[3Jgone\n");
}

TEST(REPL, ReaderIsUnframedOutsideThePrompt) {
  FakeAgent ag;
  std::ostringstream out, err;
  PipedReader in("go\n", out);
  auto repl = New(ag, *in, out, {}, {.Err = &err});
  ag.onRun = [&in](const Ctx&, const std::string&) -> Result<void> {
    EXPECT_FALSE(in->Frame);
    EXPECT_FALSE(in->Header);
    return {};
  };
  repl->Run([] { return "B"; });
  EXPECT_EQ(ag.runs.size(), 1u);
  EXPECT_FALSE(in->Frame);
}

TEST(REPL, ContextAndResetViews) {
  Session s;
  s.agent.model = "qwen";
  s.agent.lastPromptTokens = 1200;
  s.agent.maxContextTokens = 0;
  s.agent.contextLength = std::unexpected(Error("no server"));
  s.run("/context\n/reset\n");
  EXPECT_EQ(s.agent.resets, 1);
  const std::string view =
      " configured \x1b[2m(unset)\x1b[0m\n"
      " model max  \x1b[2m(unavailable: no server)\x1b[0m\n";
  EXPECT_EQ(s.out.str(),
            "BANNER 1\n\n"
            " \x1b[2mcontext\x1b[0m\n"
            " used       \x1b[38;5;215m1200 tokens\x1b[0m\n" +
                view + "\n" +
                " \x1b[2mcontext cleared\x1b[0m\n"
                " used       \x1b[2m(no turn yet)\x1b[0m\n" +
                view + "\n\n");
}

TEST(REPL, CompactReportsWhatHappened) {
  struct Case {
    const char* name;
    Result<bool> result;
    std::string want;
  };
  const Case kCases[] = {
      {"condensed", true,
       " \x1b[2mcompacted earlier turns\x1b[0m\n"
       " used       \x1b[2m(no turn yet)\x1b[0m\n"
       " configured \x1b[38;5;215m8192 tokens\x1b[0m\n"
       " model max  \x1b[38;5;215m8192 tokens\x1b[0m\x1b[2m   (qwen)\x1b[0m\n"},
      {"nothing to condense", false, " (nothing to compact)\n"},
      {"failed", std::unexpected(Error("post to ollama: connection refused")),
       " (context compaction failed: post to ollama: connection refused)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.agent.model = "qwen";
    s.agent.maxContextTokens = 8192;
    s.agent.contextLength = 8192;
    s.agent.compactResult = c.result;
    // Like the real agent: a compaction leaves no measured prompt.
    s.agent.onCompact = [&s, &c](const Ctx& ctx) {
      EXPECT_FALSE(ctx->Done());
      if (c.result && *c.result) s.agent.lastPromptTokens = 0;
      return c.result;
    };
    s.agent.lastPromptTokens = 7000;
    s.run("/compact\n");
    EXPECT_EQ(s.agent.calls, (std::vector<std::string>{"Compact"}));
    EXPECT_TRUE(s.agent.runs.empty());
    EXPECT_EQ(s.out.str(), "BANNER 1\n\n" + c.want + "\n\n");
  }
}

TEST(REPL, BannerShowsTheModelChosenWithModelCommand) {
  config::Settings settings;
  settings.Backend.Url = "http://localhost:11434";
  settings.Backend.Model = "first-model";
  Session s;
  s.agent.settings = &settings;
  s.agent.models = std::vector<backend::ModelInfo>{model("first-model"), model("second-model")};
  s.run("/model\n2\n/banner\n", [&settings] { return greetingForWidth(&settings, "/w", 0); });
  EXPECT_EQ(settings.Backend.Model, "second-model");
  const std::string out = s.out.str();
  const size_t last = out.rfind("╭");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(out.find("first-model"), std::string::npos);
  EXPECT_NE(out.find("\x1b[38;5;215msecond-model", last), std::string::npos) << out;
}

TEST(REPL, OnATerminalCtrlCClearsThePromptAndCtrlDLeaves) {
  FakeAgent ag;
  std::ostringstream out;
  auto in = testing::terminalReader(
      "draft\x03"
      "/help\r"
      "hi\r"
      "\x04",
      out);
  int banners = 0;
  New(ag, *in, out)->Run([&banners] { return "B" + std::to_string(++banners); });
  EXPECT_EQ(ag.runs, std::vector<std::string>{"hi"});
  EXPECT_NE(out.str().find(REPL::helpText()), std::string::npos);
  // The output is not standard output, so nothing is cleared.
  EXPECT_EQ(out.str().find("\x1b[2J"), std::string::npos);
  EXPECT_TRUE(out.str().ends_with("\n"));
}

}  // namespace
}  // namespace nimbrel::shell
