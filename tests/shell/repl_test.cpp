/*
 * Tests the REPL loop against FakeAgent, using piped readers and fake terminals. Session wires
 * toggles that flip their own flags and counts the banners drawn. It then runs one REPL over the
 * input, keeping the shell output, the reader's prompts and menus, and standard error apart. Tests
 * check which lines reach the agent as prompts and which are handled as slash commands. They pin
 * the exact text of notices and context views, terminal handling of Ctrl+C, Ctrl+D and quiet
 * turns, and when prompt history is recorded.
 */
#include "shell/repl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "shell/banner.h"
#include "shell/history.h"
#include "shell/shell_fakes.h"
#include "support/temp_dir.h"
#include "term/fake_terminal.h"
#include "term/screen.h"

namespace nimbrel::shell {
namespace {

using nimbrel::testing::TempDir;
using testing::FakeAgent;
using testing::model;
using testing::PipedReader;

// Runs a REPL in piped mode over `input` and keeps what it printed: the
// shell's output, what the line reader wrote (prompts, menus) and standard
// error, each on its own.
struct Session {
  // Shared across the whole run, so every call and prompt the REPL sends is kept in order.
  FakeAgent agent;
  std::ostringstream out, reader, err;
  Toggles toggles;
  int banners = 0;
  // Current toggle states. Both start off, so the first toggle turns a feature on.
  bool streaming = false, reasoning = false;

  // Each toggle flips its flag and returns the new state, so two /stream commands report on and
  // then off.
  Session() {
    toggles.Streaming = [this] { return streaming = !streaming; };
    toggles.Reasoning = [this] { return reasoning = !reasoning; };
  }

  // Without a banner function, the default prints "BANNER n" with a running count. The output then
  // shows each drawing: BANNER 1 at start, and another for each /banner.
  void run(const std::string& input, std::function<std::string()> banner = nullptr) {
    PipedReader in(input, reader);
    auto repl = New(agent, *in, out, toggles, {.Err = &err});
    if (!banner) banner = [this] { return "BANNER " + std::to_string(++banners); };
    repl->Run(banner);
  }
};

// The command list given to the reader for completion, and REPL::Commands(), are alphabetical.
// /stream appears only with a Streaming toggle. /reasoning appears only when both toggles exist.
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
        "/reasoning", "/reset", "/resume", "/settings", "/stream", "/undo"}},
      {"streaming only",
       true,
       false,
       {"/backend", "/banner", "/compact", "/context", "/exit", "/help", "/model", "/quit",
        "/reset", "/resume", "/settings", "/stream", "/undo"}},
      // Reasoning display comes only with a streaming console.
      {"reasoning only",
       false,
       true,
       {"/backend", "/banner", "/compact", "/context", "/exit", "/help", "/model", "/quit",
        "/reset", "/resume", "/settings", "/undo"}},
      {"none",
       false,
       false,
       {"/backend", "/banner", "/compact", "/context", "/exit", "/help", "/model", "/quit",
        "/reset", "/resume", "/settings", "/undo"}},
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
    // The reader is given this frame colour even in piped mode.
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
            " /resume    resume a saved conversation\n"
            " /undo      undo the file changes of the last turn\n"
            " /stream    toggle live answer streaming\n"
            " /reasoning toggle showing the model's reasoning\n"
            " /banner    show the welcome banner\n"
            " /quit      exit\n"
            " /help      this message");
}

// Input trace: the blank line is ignored. "  /help  " is trimmed and prints the help text. "/Help"
// is not a command, since matching is case-sensitive, so it goes to the agent. "/model gpt-oss"
// becomes a ModelCommand. The prompt is trimmed before it is sent, and "/banner" draws BANNER 2.
// Each handled line is followed by a blank line.
TEST(REPL, PipedSessionSeparatesCommandsFromPrompts) {
  Session s;
  s.run(
      "   \n"
      "  /help  \n"
      "/Help\n"
      "/model gpt-oss\n"
      "  explain main.cpp \n"
      "/banner\n");
  // Only what is not a command reaches the agent, trimmed.
  const std::vector<std::string> sent = {"/Help", "explain main.cpp"};
  EXPECT_EQ(s.agent.runs, sent);
  EXPECT_EQ(s.agent.calls, std::vector<std::string>{"ModelCommand /model gpt-oss"});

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
  // "\x1b[2J" is the ANSI clear-screen sequence, which must appear on neither stream in piped
  // mode.
  EXPECT_EQ(s.out.str().find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(s.reader.str().find("\x1b[2J"), std::string::npos);
}

TEST(REPL, ToggleNotices) {
  struct Case {
    std::string name;
    bool stream, reason;
    std::string want;
  };
  // Each command is followed by a blank line, hence the "\n\n" between notices. Without toggles,
  // both commands of a pair print the same not-supported notice.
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

// The line after /quit or /exit is never read as a prompt, and the only output is the greeting and
// its blank line.
TEST(REPL, QuitAndExitLeaveSilently) {
  for (const std::string word : {"/quit", "/exit"}) {
    SCOPED_TRACE(word);
    Session s;
    s.run(word + "\nnever sent\n");
    EXPECT_TRUE(s.agent.runs.empty());
    EXPECT_EQ(s.out.str(), "BANNER 1\n\n");
  }
}

// A failed turn prints "turn error:" on standard error after a blank line, and the loop then reads
// "next". Escape bytes in the error text are written as "^[", so a server's message is shown
// instead of acting on the terminal.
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

// Frame and Header are off both while the agent runs the turn and after Run returns.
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

// There is no configured size (0), and the context length lookup fails. So /context shows 1200
// tokens used, "(unset)" and the lookup error. /reset calls the agent's Reset, which zeroes
// lastPromptTokens, so the view repeated after "context cleared" shows "(no turn yet)".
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

// A true result prints the context view under "compacted earlier turns". A false result prints
// "(nothing to compact)", and an error prints the failure notice. In every case the command calls
// only Compact and sends no prompt.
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
      // The context given to Compact must still be live when the agent receives it.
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

// "/model" opens the menu and "2" picks second-model, which the fake writes into the shared
// settings. The banner drawn by /banner reads the model from those settings. The last "╭" marks
// the top of that second banner, and the new model must appear coloured after it.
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

// "/model NAME" switches without the menu; anything else that only starts
// like it is a prompt.
TEST(REPL, ModelWithANameSwitchesDirectly) {
  struct Case {
    std::string name;
    std::string line;
    Result<void> agentSays;
    std::vector<std::string> calls, runs;
    std::string out;  // what the line printed
  };
  const Case kCases[] = {
      {"switch", "/model  qwen3:8b ", {}, {"ModelCommand /model qwen3:8b"}, {}, ""},
      {"unknown model",
       "/model nope",
       Fail("model nope not available: model not found"),
       {"ModelCommand /model nope"},
       {},
       " (error setting model: model nope not available: model not found)\n"},
      {"two words", "/model a b", {}, {}, {}, " (usage: /model [name])\n"},
      {"another word", "/models a", {}, {}, {"/models a"}, ""},
      {"capital letter", "/Model a", {}, {}, {"/Model a"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.agent.modelCommandResult = c.agentSays;
    s.run(c.line + "\n");
    EXPECT_EQ(s.agent.calls, c.calls);
    EXPECT_EQ(s.agent.runs, c.runs);
    EXPECT_EQ(s.out.str(), "BANNER 1\n\n" + c.out + "\n\n");
  }
}

// Keys: "draft" then Ctrl+C (0x03) drops the draft, "/help" Enter prints help, "hi" Enter sends
// it, and Ctrl+D (0x04) leaves. So only "hi" reaches the agent, and the output still ends with a
// newline.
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

// During a turn the terminal echoes nothing but Ctrl+C still interrupts; the
// prompt gets its normal mode back afterwards, and an empty or cancelled
// prompt leaves no frame behind.
TEST(REPL, TurnsRunWithTheTerminalQuiet) {
  FakeAgent ag;
  std::ostringstream out;
  auto t = std::make_unique<term::FakeTerminal>(true, 80, 24);
  term::FakeTerminal* fake = t.get();
  t->SetWatchable(false);
  t->Feed("\r\x03hi\r\x04");
  t->CloseInput();
  term::LineReader in(std::move(t), out);
  std::vector<bool> quiet;
  ag.onRun = [&](const Ctx&, const std::string&) -> Result<void> {
    quiet.push_back(fake->IsQuiet());
    return {};
  };
  New(ag, in, out)->Run([] { return "B"; });
  EXPECT_EQ(quiet, std::vector<bool>{true});
  EXPECT_FALSE(fake->IsQuiet());
  // The empty Enter, the Ctrl+C and the Ctrl+D took their frames away
  // again: only the prompt that was sent stays drawn.
  const std::string shown = out.str();
  term::testing::Screen screen(80);
  screen.Play(shown);
  size_t tops = 0;
  for (const std::string& l : screen.Lines()) tops += l.starts_with("╭") ? 1 : 0;
  EXPECT_EQ(tops, 1u) << screen.Text();
}

// What is typed at a terminal is recorded, commands included; a script's
// lines are not, and the editor recalls only on a terminal.
TEST(REPL, RecordsWhatIsTypedAtATerminal) {
  TempDir dir;
  FakeAgent ag;
  std::ostringstream out;
  History typed(dir / "typed.jsonl", "/ws");
  auto in = testing::terminalReader("/help\r  hi  \rline one\x1b\rline two\r\x04", out);
  New(ag, *in, out, {}, {.Prompts = &typed})->Run(nullptr);
  EXPECT_EQ(typed.Entries(), (std::vector<std::string>{"/help", "hi", "line one\nline two"}));
  EXPECT_EQ(in->History, &typed);

  History piped(dir / "piped.jsonl", "/ws");
  PipedReader pin("/help\nhi\n", out);
  New(ag, *pin, out, {}, {.Prompts = &piped})->Run(nullptr);
  EXPECT_EQ(pin->History, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "piped.jsonl"));
  EXPECT_EQ(ag.runs, (std::vector<std::string>{"hi", "line one\nline two", "hi"}));
}

// A regular file named "file" sits where the history's directory should be, so opening the history
// fails with "not a directory". Both prompts still reach the agent, and searching again after the
// first match shows the notice was printed only once.
TEST(REPL, HistoryThatCannotBeWrittenIsSaidOnce) {
  TempDir dir;
  dir.Write("file", "");
  FakeAgent ag;
  std::ostringstream out;
  History broken(dir / "file/h.jsonl", "/ws");
  auto in = testing::terminalReader("a\rb\r\x04", out);
  New(ag, *in, out, {}, {.Prompts = &broken})->Run(nullptr);
  EXPECT_EQ(ag.runs, (std::vector<std::string>{"a", "b"}));
  const std::string notice =
      " (prompt history not saved: open " + (dir / "file/h.jsonl") + ": not a directory)\n";
  const size_t at = out.str().find(notice);
  ASSERT_NE(at, std::string::npos) << out.str();
  EXPECT_EQ(out.str().find(notice, at + 1), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::shell
