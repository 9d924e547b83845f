#pragma once
// REPL is the interactive loop the program runs once start-up is done: it
// reads one prompt at a time with the framed line editor (the greeting banner
// as its header), handles the shell's own slash commands, and hands every
// other line to the agent as one turn, during which the interrupt signal
// cancels that turn only. It ends on "/quit", "/exit" or end of input.
//
// Wiring at start-up:
//
//   auto repl = shell::New(agent, reader, std::cout,
//       {.Streaming = [&] { return ui.ToggleStreaming(); },
//        .Reasoning = [&] { return ui.ToggleReasoning(); }},
//       {.Settings = settings.get(), .Store = &store,
//        .ServerModels = [](const Ctx& ctx, const std::string& url) {
//          return backend::NewOllama(url)->ListModels(ctx); }});
//   repl->Run([&] { return shell::Greeting(settings.get(), workspace.Root()); });

#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/agent.h"
#include "base/error.h"
#include "config/settings.h"
#include "shell/history.h"
#include "shell/pickers.h"
#include "term/line_reader.h"

namespace nimbrel::shell {

// The display switches the shell can flip. Each returns the new state
// (true = on). Reasoning is used only when Streaming is set, since both come
// from the same console.
struct Toggles {
  std::function<bool()> Streaming = nullptr;
  std::function<bool()> Reasoning = nullptr;
};

// What the shell needs beyond the agent, the reader and the output.
struct Wiring {
  // Where turn errors go.
  std::ostream* Err = &std::cerr;
  // The live settings record, read by /backend to switch back to the
  // previous server when its model menu is cancelled. May be null.
  const config::Settings* Settings = nullptr;
  // Lists another server's tool-capable models for /backend. When empty,
  // /backend reports every server as unreachable.
  ServerModelsFn ServerModels = nullptr;
  // Where /settings reads the settings file from. When null, /settings says
  // it cannot read them.
  config::SettingsStore* Store = nullptr;
  // Shown under the settings by /settings when not empty (start-up passes
  // the word that commands run unconfined).
  std::string SettingsNotice{};
  // The process environment, where /backend finds the per-user server list.
  Environment Env{};
  // Where every prompt and command typed at a terminal is recorded, and what
  // the editor recalls from; lines read from a pipe or file are not recorded.
  // May be null (no history). Borrowed.
  History* Prompts = nullptr;
  // At start, after the greeting: the saved conversation to resume, or the
  // sessions menu when ResumeMenu is set; otherwise StartNotice when not empty.
  std::string ResumePath{};
  bool ResumeMenu = false;
  std::string StartNotice{};
};

class REPL {
 public:
  REPL(api::Agent& ag, term::LineReader& in, std::ostream& out, Toggles stream, Wiring wiring);

  // Runs the loop until "/quit", "/exit" or end of input. banner returns the
  // current greeting text; it is called at every display, so a new model or
  // server shows at once. Everything but turn errors goes to the output.
  void Run(const std::function<std::string()>& banner);

  // One agent turn: a cancellable context that an interrupt cancels. Returns
  // the agent's error unchanged.
  Result<void> runTurn(const std::string& line);

  // Runs fn with a cancellable context that an interrupt (Ctrl+C outside
  // raw mode) cancels; returns what fn returns.
  Result<void> interruptible(const std::function<Result<void>(const Ctx&)>& fn);

  // Clears the screen and its scroll-back, only when the output is standard
  // output on a terminal; piped output never carries the sequence.
  void clearScreen();

  // " (msg)\n" on the output.
  void notice(std::string_view msg);

  // The commands offered for completion, sorted (also set on the reader).
  const std::vector<std::string>& Commands() const { return commands_; }

  // The /help text: thirteen lines, no newline after the last.
  static const std::string& helpText();

 private:
  enum class cmdKind {
    kHelp,
    kModel,
    kBackend,
    kSettings,
    kContext,
    kCompact,
    kReset,
    kBanner,
    kResume,
    kUndo,
    kStream,
    kReasoning,
    kQuit
  };
  // When a command is offered for completion. /stream and /reasoning are
  // recognised either way and explain themselves when the toggle is missing.
  enum class offered { kAlways, kWithStream, kWithReason };
  struct command {
    std::string_view name;
    offered when;
    cmdKind kind;
  };
  static const command kCommands[];

  void runCommand(cmdKind kind, const std::function<std::string()>& banner);
  void chooseModel();
  void chooseBackend();
  void showSettings();
  void showContext();
  void record(const std::string& line);
  void modelCommand(std::string_view arg);
  // /undo: shows what would be put back, asks, then asks again for each file
  // changed since the turn.
  void undo();
  // The output's width for menus: the terminal's, else 80.
  int columns() const;
  // A Yes/No menu; false for No, a cancel or end of input.
  bool confirm(const std::string& question);
  // /compact: condenses now (Ctrl+C ends the wait), then shows the context.
  void compactNow();

  api::Agent& agent_;
  term::LineReader& in_;
  std::ostream& out_;
  // The descriptor behind out_ when it is standard output, else -1.
  int outFd_ = -1;
  Toggles toggles_;
  Wiring wiring_;
  std::vector<std::string> commands_;
  // Set once a failure to record history has been reported, so a full disk
  // is said once per run, not at every prompt.
  bool historyFailed_ = false;
};

// Builds the REPL: the completion list goes into in.Commands (sorted), the
// frame colour into in.FrameStyle and, on a terminal, the wiring's history
// into in.History. The agent, reader, output and whatever the
// wiring points to must outlive it.
std::unique_ptr<REPL> New(api::Agent& ag, term::LineReader& in, std::ostream& out,
                          Toggles stream = {}, Wiring wiring = {});

}  // namespace nimbrel::shell
