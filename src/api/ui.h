#pragma once
// UI is what the agent reports a turn through: reasoning, answer fragments,
// the thinking indicator, tool calls and results, notices and the usage line.
// The console implements it; tests use recording fakes.
//
// Threads: the agent calls these from the thread that runs the turn (the
// shell's main thread), one call at a time. None of them waits on the network
// or the user, so none takes a context and there is nothing to cancel; the
// indicator's own animation thread belongs to the implementation. Arguments
// are borrowed for the call only. The UI is owned by start-up and shared with
// the agent, which must not outlive it.

#include <chrono>
#include <optional>
#include <string>

#include "backend/types.h"
#include "base/error.h"

namespace nimbrel::api {

// What became of a tool call, for ToolOutcome.
enum class ToolStatus {
  kOk,      // the tool ran and succeeded
  kDenied,  // approval was refused; the tool did not run
  kError,   // unknown tool, failed preview or approval, or the tool failed
};

class UI {
 public:
  virtual ~UI() = default;
  // Shows the thinking indicator (again); does nothing when it is shown.
  virtual void StartThinking() = 0;
  // Reasoning text from the model, or the indicator's status line.
  virtual void Thinking(const std::string& text) = 0;
  // A fragment of the answer, in order.
  virtual void Text(const std::string& text) = 0;
  // Hides the indicator; does nothing when it is hidden.
  virtual void StopThinking() = 0;
  // A tool call about to run, with its arguments as the model wrote them.
  virtual void ToolCall(const std::string& name, const std::string& args) = 0;
  // A tool's result; err is empty for a successful result.
  virtual void ToolResult(const std::string& name, const std::string& result,
                          const std::optional<Error>& err) = 0;
  // Follows every ToolResult of a tool call: how it ended and the tool
  // message exactly as the model receives it (not the shortened text
  // ToolResult shows). For reports meant for programs; the console has no
  // use for it, so by default it is ignored.
  virtual void ToolOutcome(const std::string& /*name*/, ToolStatus /*status*/,
                           const std::string& /*modelContent*/) {}
  // A one-line remark from the agent (compaction and the like).
  virtual void Notice(const std::string& text) = 0;
  // The turn ended normally after elapsed; usage is nullptr when the reply
  // carried none, else borrowed for the call.
  virtual void Done(std::chrono::nanoseconds elapsed, const backend::Usage* usage) = 0;
  // The turn ended with an error (interrupted is true when the user cancelled
  // it). What was shown of the answer stays, ended visibly, and everything
  // collected for it is dropped, so the next turn starts clean.
  virtual void Failed(bool interrupted) = 0;
  // Renders Markdown and writes it out now.
  virtual void PrintMarkdown(const std::string& text) = 0;
  // Renders Markdown for the current output width and returns it unwritten.
  virtual std::string RenderMarkdown(const std::string& text) = 0;
  // Flips streaming of answers; returns the new state (true = on).
  virtual bool ToggleStreaming() = 0;
};

}  // namespace nimbrel::api
