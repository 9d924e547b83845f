#include "shell/repl.h"

#include <unistd.h>

#include <algorithm>

#include "base/escapes.h"
#include "base/strings.h"
#include "console/console_ui.h"
#include "shell/history.h"
#include "shell/interrupt_posix.h"
#include "shell/onboard.h"
#include "shell/style.h"
#include "shell/views.h"
#include "term/terminal.h"

namespace nimbrel::shell {

namespace {

constexpr const char* kPrompt = "› ";
constexpr const char* kFrameStyle = "38;5;111";

// What follows word and white space at the start of line, trimmed; "" when
// line is not word followed by white space and more.
std::string_view commandArgument(std::string_view line, std::string_view word) {
  if (!line.starts_with(word) || line.size() == word.size()) return {};
  const char sep = line[word.size()];
  if (sep != ' ' && sep != '\t' && sep != '\n') return {};
  return TrimSpace(line.substr(word.size()));
}

}  // namespace

// Matching is by exact, case-sensitive equality with the trimmed line; only
// "/model" also takes an argument (Run).
const REPL::command REPL::kCommands[] = {
    {"/help", offered::kAlways, cmdKind::kHelp},
    {"/model", offered::kAlways, cmdKind::kModel},
    {"/backend", offered::kAlways, cmdKind::kBackend},
    {"/settings", offered::kAlways, cmdKind::kSettings},
    {"/context", offered::kAlways, cmdKind::kContext},
    {"/compact", offered::kAlways, cmdKind::kCompact},
    {"/reset", offered::kAlways, cmdKind::kReset},
    {"/resume", offered::kAlways, cmdKind::kResume},
    {"/undo", offered::kAlways, cmdKind::kUndo},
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
      " /resume    resume a saved conversation\n"
      " /undo      undo the file changes of the last turn\n"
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
  if (wiring_.Prompts != nullptr && in_.IsTTY()) in_.History = wiring_.Prompts;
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

void REPL::chooseModel() {
  term::LineReader::QuietScope quiet(in_);
  shell::chooseModel(agent_, in_, out_);
}

void REPL::chooseBackend() {
  term::LineReader::QuietScope quiet(in_);
  shell::chooseBackend(agent_, in_, out_, wiring_.ServerModels, wiring_.Settings, wiring_.Env);
}

void REPL::showSettings() {
  if (wiring_.Store == nullptr) {
    notice("could not read settings: no settings store");
    return;
  }
  shell::showSettings(*wiring_.Store, out_, wiring_.SettingsNotice);
}

void REPL::showContext() {
  term::LineReader::QuietScope quiet(in_);
  shell::showContext(agent_, out_);
}

void REPL::compactNow() {
  Result<bool> rebuilt = false;
  (void)interruptible([this, &rebuilt](const Ctx& ctx) {
    rebuilt = agent_.Compact(ctx);
    return Result<void>{};
  });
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

int REPL::columns() const { return outFd_ >= 0 ? term::Columns(outFd_) : 80; }

bool REPL::confirm(const std::string& question) {
  static const std::vector<std::string> kYesNo{"Yes", "No"};
  out_.flush();
  term::SelectStyle style = modelStyle();
  auto answer = in_.Select(question, kYesNo, 0, style);
  return answer && *answer == 0;
}

void REPL::undo() {
  Result<api::UndoPlan> plan = agent_.PlanUndo();
  if (!plan) {
    notice(errText(plan.error()));
    return;
  }
  if (plan->RanCommands) {
    notice("commands ran since: what run_bash changed is not tracked and stays as it is");
  }
  for (const api::UndoFile& f : plan->Files) {
    if (f.Remove) out_ << " " << dim("remove " + printable(f.Path)) << "\n";
    console::PrintDiff(out_, f.Diff);
  }
  if (!confirm(plan->Files.size() == 1 ? "Put this file back?" : "Put these files back?")) {
    notice("undo cancelled");
    return;
  }
  // A file changed after the turn holds work the turn did not do: it is
  // overwritten only on its own Yes.
  for (api::UndoFile& f : plan->Files) {
    if (f.ChangedSince) {
      f.Restore = confirm(printable(f.Path) + " has changed since that turn. Put it back anyway?");
    }
  }
  Result<std::string> done = agent_.Undo(*plan);
  notice(done ? *done : errText(done.error()));
}

void REPL::record(const std::string& line) {
  // Only what a person typed is worth recalling: a script's lines are not.
  if (wiring_.Prompts == nullptr || !in_.IsTTY()) return;
  if (auto ok = wiring_.Prompts->Add(line); !ok && !historyFailed_) {
    historyFailed_ = true;
    notice("prompt history not saved: " + ok.error().Message());
  }
}

Result<void> REPL::interruptible(const std::function<Result<void>(const Ctx&)>& fn) {
  Ctx ctx = Context::WithCancel(Context::Background());
  Result<void> result;
  {
    // Keys typed during the turn are neither echoed into the answer nor
    // lost: they wait in the terminal for the next prompt's editor.
    term::LineReader::QuietScope quiet(in_);
    InterruptWatcher watcher(ctx);
    result = fn(ctx);
    watcher.unregister();
    ctx->Cancel();
  }
  return result;
}

Result<void> REPL::runTurn(const std::string& line) {
  return interruptible([this, &line](const Ctx& ctx) { return agent_.Run(ctx, line); });
}

void REPL::modelCommand(std::string_view arg) {
  // Model names have no white space; more than one word is a slip.
  if (arg.find_first_of(" \t\r\n") != std::string_view::npos) {
    notice("usage: /model [name]");
    return;
  }
  // The server is asked whether it has the model: Ctrl+C ends the wait.
  (void)interruptible([this, &arg](const Ctx& ctx) {
    switchModel(agent_, out_, ctx, std::string(arg));
    return Result<void>{};
  });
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
    case cmdKind::kResume:
      chooseSession(agent_, in_, out_, columns(), "conversation unchanged");
      break;
    case cmdKind::kUndo:
      undo();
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
  if (wiring_.ResumeMenu) {
    chooseSession(agent_, in_, out_, columns(), "a new conversation starts");
  } else if (!wiring_.ResumePath.empty()) {
    if (auto r = agent_.Resume(wiring_.ResumePath); !r) {
      notice("could not resume: " + errText(r.error()));
    }
  } else if (!wiring_.StartNotice.empty()) {
    notice(wiring_.StartNotice);
  }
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
    if (line.empty()) {
      // The editor took its empty frame away; the blank line written above
      // it is reused for the next one, so nothing piles up.
      if (in_.IsTTY() && read->empty()) out_ << esc::CursorUp(1);
      continue;
    }
    record(line);

    const auto cmd = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&line](const command& c) { return c.name == line; });
    if (cmd != std::end(kCommands)) {
      if (cmd->kind == cmdKind::kQuit) return;
      runCommand(cmd->kind, greeting);
      out_.flush();
      continue;
    }
    // "/model NAME" switches at once; the bare word opens the menu above.
    if (const std::string_view arg = commandArgument(line, "/model"); !arg.empty()) {
      modelCommand(arg);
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
