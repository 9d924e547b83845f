#include "shell/repl.h"

#include <unistd.h>

#include <algorithm>

#include "base/escapes.h"
#include "base/strings.h"
#include "shell/history.h"
#include "shell/interrupt_posix.h"
#include "shell/style.h"
#include "shell/views.h"

namespace nimbrel::shell {

namespace {

constexpr const char* kPrompt = "› ";
constexpr const char* kFrameStyle = "38;5;111";

}  // namespace

// Matching is by exact, case-sensitive equality with the trimmed line;
// nothing after the word is parsed.
const REPL::command REPL::kCommands[] = {
    {"/help", offered::kAlways, cmdKind::kHelp},
    {"/model", offered::kAlways, cmdKind::kModel},
    {"/backend", offered::kAlways, cmdKind::kBackend},
    {"/settings", offered::kAlways, cmdKind::kSettings},
    {"/context", offered::kAlways, cmdKind::kContext},
    {"/compact", offered::kAlways, cmdKind::kCompact},
    {"/reset", offered::kAlways, cmdKind::kReset},
    {"/banner", offered::kAlways, cmdKind::kBanner},
    {"/stream", offered::kWithStream, cmdKind::kStream},
    {"/reasoning", offered::kWithReason, cmdKind::kReasoning},
    {"/quit", offered::kAlways, cmdKind::kQuit},
    {"/exit", offered::kAlways, cmdKind::kQuit},
};

const std::string& REPL::helpText() {
  static const std::string kHelp =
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
      " /help      this message";
  return kHelp;
}

REPL::REPL(api::Agent& ag, term::LineReader& in, std::ostream& out, Toggles stream, Wiring wiring)
    : agent_(ag), in_(in), out_(out), toggles_(std::move(stream)), wiring_(std::move(wiring)) {
  if (!wiring_.Err) wiring_.Err = &std::cerr;
  // Reasoning display is a feature of the same console as streaming.
  if (!toggles_.Streaming) toggles_.Reasoning = nullptr;
  // Only the process's standard output can be a terminal worth clearing.
  if (&out == &std::cout) outFd_ = STDOUT_FILENO;

  for (const command& c : kCommands) {
    if ((c.when == offered::kWithStream && !toggles_.Streaming) ||
        (c.when == offered::kWithReason && !toggles_.Reasoning)) {
      continue;
    }
    commands_.emplace_back(c.name);
  }
  std::sort(commands_.begin(), commands_.end());
  in_.Commands = commands_;
  in_.FrameStyle = kFrameStyle;
}

std::unique_ptr<REPL> New(api::Agent& ag, term::LineReader& in, std::ostream& out, Toggles stream,
                          Wiring wiring) {
  return std::make_unique<REPL>(ag, in, out, std::move(stream), std::move(wiring));
}

void REPL::notice(std::string_view msg) { shell::notice(out_, msg); }

void REPL::clearScreen() {
  if (outFd_ < 0 || term::GetSize(outFd_).Cols <= 0) return;
  // Cursor home, clear the screen, clear the scroll-back.
  out_ << esc::kCursorHome << esc::kEraseScreen << esc::kEraseScrollback;
  out_.flush();
}

void REPL::chooseModel() { shell::chooseModel(agent_, in_, out_); }

void REPL::chooseBackend() {
  shell::chooseBackend(agent_, in_, out_, wiring_.ServerModels, wiring_.Settings, wiring_.Env);
}

void REPL::showSettings() {
  if (wiring_.Store == nullptr) {
    notice("could not read settings: no settings store");
    return;
  }
  shell::showSettings(*wiring_.Store, out_, wiring_.SettingsNotice);
}

void REPL::showContext() { shell::showContext(agent_, out_); }

void REPL::compactNow() {
  Ctx ctx = Context::WithCancel(Context::Background());
  Result<bool> rebuilt;
  {
    InterruptWatcher watcher(ctx);
    rebuilt = agent_.Compact(ctx);
    watcher.unregister();
    ctx->Cancel();
  }
  if (!rebuilt) {
    notice("context compaction failed: " + errText(rebuilt.error()));
    return;
  }
  if (!*rebuilt) {
    notice("nothing to compact");
    return;
  }
  out_ << " " << dim("compacted earlier turns") << "\n";
  showContext();
}

Result<void> REPL::runTurn(const std::string& line) {
  Ctx ctx = Context::WithCancel(Context::Background());
  Append(line);
  Result<void> result;
  {
    InterruptWatcher watcher(ctx);
    result = agent_.Run(ctx, line);
    watcher.unregister();
    ctx->Cancel();
  }
  return result;
}

void REPL::runCommand(cmdKind kind, const std::function<std::string()>& banner) {
  switch (kind) {
    case cmdKind::kHelp:
      out_ << helpText() << "\n";
      break;
    case cmdKind::kModel:
      chooseModel();
      break;
    case cmdKind::kBackend:
      chooseBackend();
      break;
    case cmdKind::kSettings:
      showSettings();
      break;
    case cmdKind::kContext:
      out_ << " " << dim("context") << "\n";
      showContext();
      break;
    case cmdKind::kCompact:
      compactNow();
      break;
    case cmdKind::kReset:
      agent_.Reset();
      out_ << " " << dim("context cleared") << "\n";
      showContext();
      break;
    case cmdKind::kBanner:
      out_ << "\n" << banner() << "\n";
      break;
    case cmdKind::kStream:
      if (!toggles_.Streaming) {
        notice("streaming not supported by this UI");
      } else {
        notice(toggles_.Streaming() ? "streaming on" : "streaming off");
      }
      break;
    case cmdKind::kReasoning:
      if (!toggles_.Reasoning) {
        notice("reasoning display not supported by this UI");
      } else {
        notice(toggles_.Reasoning() ? "reasoning on" : "reasoning off");
      }
      break;
    case cmdKind::kQuit:
      break;
  }
}

void REPL::Run(const std::function<std::string()>& banner) {
  const std::function<std::string()> greeting = [&banner] {
    return banner ? banner() : std::string();
  };
  clearScreen();
  out_ << greeting() << "\n";
  for (;;) {
    out_ << "\n";
    out_.flush();
    in_.Frame = true;
    in_.Header = [&greeting](std::ostream& o) { o << greeting() << "\n\n"; };
    auto read = in_.ReadLine(kPrompt);
    in_.Frame = false;
    in_.Header = nullptr;
    if (!read) {
      // Any error that comes without text counts as end of input.
      out_ << "\n";
      out_.flush();
      return;
    }
    const std::string line(TrimSpace(*read));
    if (line.empty()) continue;

    const auto cmd = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&line](const command& c) { return c.name == line; });
    if (cmd != std::end(kCommands)) {
      if (cmd->kind == cmdKind::kQuit) return;
      runCommand(cmd->kind, greeting);
      out_.flush();
      continue;
    }

    out_.flush();
    if (auto r = runTurn(line); !r) {
      // Keep the order of what the turn printed and the error line.
      out_.flush();
      // The error may carry a server's words: no escape sequences get through.
      *wiring_.Err << "\nturn error: " << errText(r.error()) << "\n";
      wiring_.Err->flush();
    }
  }
}

}  // namespace nimbrel::shell
