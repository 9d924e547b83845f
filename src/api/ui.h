#pragma once
// UI is what the agent reports a turn through: reasoning, answer fragments,
// the thinking indicator, tool calls and results, notices and the usage line.
// The console implements it; tests use recording fakes.

#include <chrono>
#include <optional>
#include <string>

#include "backend/types.h"
#include "base/error.h"

namespace nimbrel::api {

class UI {
 public:
  virtual ~UI() = default;
  virtual void StartThinking() = 0;
  virtual void Thinking(const std::string& text) = 0;
  virtual void Text(const std::string& text) = 0;
  virtual void StopThinking() = 0;
  virtual void ToolCall(const std::string& name, const std::string& args) = 0;
  // err is empty for a successful result.
  virtual void ToolResult(const std::string& name, const std::string& result,
                          const std::optional<Error>& err) = 0;
  virtual void Notice(const std::string& text) = 0;
  // usage is nullptr when the reply carried none.
  virtual void Done(std::chrono::nanoseconds elapsed, const backend::Usage* usage) = 0;
  virtual void PrintMarkdown(const std::string& text) = 0;
  virtual std::string RenderMarkdown(const std::string& text) = 0;
  virtual bool ToggleStreaming() = 0;
};

}  // namespace nimbrel::api
