#pragma once
// One-shot runs for scripts (nimbrel -p): one turn with all its tool calls,
// then the exit status. OneShotUI reports the turn either as plain text (the
// final answer on standard output, one short line per tool call and result on
// standard error) or as JSON Lines events, one object per line, flushed per
// line; every line is valid JSON and valid UTF-8 whatever the model or a tool
// produced. The events are described in docs/scripting.md.
//
// Nothing here asks the user anything or writes the settings: approvals come
// from a policy (policy_approver.h) and RunOnlyStore drops every save, so
// overrides given for one run are never stored.

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "api/agent.h"
#include "api/ui.h"
#include "backend/types.h"
#include "base/error.h"
#include "base/json.h"
#include "config/settings.h"
#include "shell/options.h"

namespace nimbrel::shell {

// Exit statuses of a one-shot run.
inline constexpr int kExitOk = 0;             // the turn completed
inline constexpr int kExitTurnFailed = 1;     // server, stream or iteration-limit error
inline constexpr int kExitUsage = 2;          // usage or configuration error
inline constexpr int kExitInterrupted = 130;  // SIGINT

// A settings store that reads through to another and never writes: a
// one-shot run leaves the settings file as it found it.
class RunOnlyStore final : public config::SettingsStore {
 public:
  explicit RunOnlyStore(std::shared_ptr<config::SettingsStore> inner) : inner_(std::move(inner)) {}
  Result<std::shared_ptr<config::Settings>> Load() override { return inner_->Load(); }
  Result<void> Save(const config::Settings& /*s*/) override { return {}; }

 private:
  std::shared_ptr<config::SettingsStore> inner_;
};

// What the start event says about the run.
struct RunInfo {
  std::string Model{};
  std::string Server{};
  std::string Workspace{};
  // The conversation's session file. Stays empty (null in the start event)
  // until conversations are saved; start-up fills it then.
  std::optional<std::string> SessionFile{};
};

// The prompt of a one-shot run: arg itself, or for "-" all of in to its end.
// The error texts follow "prompt: " ("empty" for a prompt of only blanks).
Result<std::string> ReadPrompt(const std::string& arg, std::istream& in);

class OneShotUI final : public api::UI {
 public:
  // out and err are borrowed and must outlive the UI.
  OneShotUI(OutputFormat format, std::ostream& out, std::ostream& err)
      : format_(format), out_(out), err_(err) {}

  void StartThinking() override;
  void Thinking(const std::string& text) override;
  void Text(const std::string& text) override;
  void StopThinking() override {}
  void ToolCall(const std::string& name, const std::string& args) override;
  // Only ToolOutcome is reported: it carries what the model saw.
  void ToolResult(const std::string& /*name*/, const std::string& /*result*/,
                  const std::optional<Error>& /*err*/) override {}
  void ToolOutcome(const std::string& name, api::ToolStatus status,
                   const std::string& modelContent) override;
  void Notice(const std::string& text) override;
  void Done(std::chrono::nanoseconds elapsed, const backend::Usage* usage) override;
  // The turn's failure is reported by RunOneShot (ReportError and End).
  void Failed(bool /*interrupted*/) override {}
  void PrintMarkdown(const std::string& text) override;
  std::string RenderMarkdown(const std::string& text) override { return text; }
  bool ToggleStreaming() override { return true; }

  // The start event (JSON only).
  void Start(const RunInfo& info);
  // An error event (JSON) or an "error:" line on standard error (text).
  void ReportError(const std::string& message);
  // The end: the answer on standard output (text) or the end event (JSON)
  // with status "ok", "error" or "interrupted".
  void End(std::string_view status);

 private:
  // Writes one event line and flushes it.
  void event(const json::Ordered& object);
  // Writes one line to standard error (text output).
  void line(const std::string& text);

  OutputFormat format_;
  std::ostream& out_;
  std::ostream& err_;
  // The text of the latest model reply: the final answer once the turn ends.
  std::string answer_;
  // StartThinking calls so far. The agent shows a status line ("Waiting for
  // backend ...") through Thinking after the first, before the first model
  // request starts the indicator again; only later Thinking text is the
  // model's reasoning.
  int starts_ = 0;
  // The id of the tool call whose outcome comes next, "" when none is open.
  std::string openCall_;
  int64_t calls_ = 0;
};

// Runs prompt as one turn of agent, reporting through ui; an interrupt
// (SIGINT) cancels the turn. Returns the exit status.
int RunOneShot(api::Agent& agent, OneShotUI& ui, const RunInfo& info, const std::string& prompt);

}  // namespace nimbrel::shell
