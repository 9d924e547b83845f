#include "shell/oneshot.h"

#include <fmt/format.h>

#include <iterator>

#include "agent/dispatch.h"
#include "base/context.h"
#include "base/json_scan.h"
#include "base/text_filter.h"
#include "base/utf8.h"
#include "shell/interrupt_posix.h"

namespace nimbrel::shell {

namespace {

// The widest a tool line on standard error gets, in bytes of its text.
constexpr size_t kToolLineMax = 160;

// A one-line form of outside text for a log line: controls and invalid
// UTF-8 shown as U+FFFD, cut at max bytes on a character boundary.
std::string logField(std::string_view text, size_t max = kToolLineMax) {
  std::string s = OneLineField(text);
  if (s.size() <= max) return s;
  return s.substr(0, utf8::CutPoint(s, max)) + "...";
}

std::string_view statusName(api::ToolStatus s) {
  switch (s) {
    case api::ToolStatus::kOk:
      return "ok";
    case api::ToolStatus::kDenied:
      return "denied";
    case api::ToolStatus::kError:
      return "error";
  }
  return "error";
}

// A tool's arguments as a JSON value when they parse, else as the string the
// model wrote (the writer replaces what is not UTF-8).
json::Ordered argumentsValue(const std::string& raw) {
  json::Ordered v = json::Ordered::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return raw;
  return v;
}

}  // namespace

Result<std::string> ReadPrompt(const std::string& arg, std::istream& in) {
  std::string prompt = arg;
  if (arg == "-") {
    prompt.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("standard input could not be read");
  }
  if (prompt.find_first_not_of(" \t\r\n") == std::string::npos) return Fail("empty");
  return prompt;
}

void OneShotUI::event(const json::Ordered& object) {
  out_ << json::Compact(object) << '\n';
  out_.flush();
}

void OneShotUI::line(const std::string& text) {
  err_ << text << '\n';
  err_.flush();
}

void OneShotUI::Start(const RunInfo& info) {
  if (format_ != OutputFormat::kJson) return;
  json::Ordered e;
  e["type"] = "start";
  e["session_file"] = info.SessionFile ? json::Ordered(*info.SessionFile) : json::Ordered();
  e["model"] = info.Model;
  e["server"] = info.Server;
  e["workspace"] = info.Workspace;
  event(e);
}

void OneShotUI::StartThinking() { ++starts_; }

void OneShotUI::Thinking(const std::string& text) {
  if (starts_ < 2 || format_ != OutputFormat::kJson) return;
  event({{"type", "reasoning"}, {"text", text}});
}

void OneShotUI::Text(const std::string& text) {
  answer_ += text;
  if (format_ == OutputFormat::kJson) event({{"type", "text"}, {"text", text}});
}

void OneShotUI::ToolCall(const std::string& name, const std::string& args) {
  // The reply that asked for tools is not the final answer.
  answer_.clear();
  openCall_ = fmt::format("call_{}", ++calls_);
  if (format_ == OutputFormat::kJson) {
    json::Ordered e;
    e["type"] = "tool_call";
    e["id"] = openCall_;
    e["name"] = name;
    e["arguments"] = argumentsValue(args);
    event(e);
    return;
  }
  line(fmt::format("> {} {}", logField(name, 64), logField(json::ReEncodeJson(args))));
}

void OneShotUI::ToolOutcome(const std::string& name, api::ToolStatus status,
                            const std::string& modelContent) {
  answer_.clear();
  // A call refused before it runs (a second web search in one reply) was
  // never announced: it gets an id of its own.
  std::string id = openCall_.empty() ? fmt::format("call_{}", ++calls_) : openCall_;
  openCall_.clear();
  if (format_ == OutputFormat::kJson) {
    json::Ordered e;
    e["type"] = "tool_result";
    e["id"] = id;
    e["name"] = name;
    e["status"] = std::string(statusName(status));
    e["output"] = modelContent;
    event(e);
    return;
  }
  std::string detail;
  switch (status) {
    case api::ToolStatus::kOk:
      detail = agent::resultSummary(modelContent);
      break;
    case api::ToolStatus::kDenied:
      detail = fmt::format("(not allowed; --allow {} runs it)", logField(name, 64));
      break;
    case api::ToolStatus::kError: {
      // The error is the content's last line ("error: ..."), after any output.
      std::string_view c = modelContent;
      if (const auto nl = c.rfind('\n'); nl != std::string_view::npos) c = c.substr(nl + 1);
      detail = logField(c);
      break;
    }
  }
  line(fmt::format("< {} {} {}", logField(name, 64), statusName(status), detail));
}

void OneShotUI::Notice(const std::string& text) {
  if (format_ == OutputFormat::kJson) {
    event({{"type", "compaction"}, {"message", text}});
    return;
  }
  line(logField(text));
}

void OneShotUI::Done(std::chrono::nanoseconds elapsed, const backend::Usage* usage) {
  if (format_ != OutputFormat::kJson) return;
  json::Ordered e;
  e["type"] = "usage";
  e["prompt_tokens"] = usage ? json::Ordered(usage->PromptTokens) : json::Ordered();
  e["completion_tokens"] = usage ? json::Ordered(usage->CompletionTokens) : json::Ordered();
  e["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  event(e);
}

void OneShotUI::PrintMarkdown(const std::string& text) {
  // Not used by a turn; shown like a notice should anything call it.
  Notice(text);
}

void OneShotUI::ReportError(const std::string& message) {
  if (format_ == OutputFormat::kJson) {
    event({{"type", "error"}, {"message", message}});
    return;
  }
  line("error: " + Neutralize(message));
}

void OneShotUI::End(std::string_view status) {
  if (format_ == OutputFormat::kJson) {
    json::Ordered e;
    e["type"] = "end";
    e["status"] = std::string(status);
    e["answer"] = answer_;
    event(e);
    return;
  }
  // The answer is outside text: on a terminal, escape sequences in it must
  // not reach the screen (Neutralize keeps colours, line feeds and tabs).
  std::string text = Neutralize(answer_);
  if (!text.empty() && text.back() != '\n') text += '\n';
  out_ << text;
  out_.flush();
}

int RunOneShot(api::Agent& agent, OneShotUI& ui, const RunInfo& info, const std::string& prompt) {
  ui.Start(info);
  Ctx ctx = Context::WithCancel(Context::Background());
  Result<void> result;
  bool interrupted = false;
  {
    InterruptWatcher watcher(ctx);
    result = agent.Run(ctx, prompt);
    watcher.unregister();
    // Only the watcher cancels ctx while the turn runs.
    interrupted = ctx->Done();
    ctx->Cancel();
  }
  if (result) {
    ui.End("ok");
    return kExitOk;
  }
  if (interrupted) {
    ui.End("interrupted");
    return kExitInterrupted;
  }
  ui.ReportError(result.error().Message());
  ui.End("error");
  return kExitTurnFailed;
}

}  // namespace nimbrel::shell
