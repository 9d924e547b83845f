#pragma once
// Tool dispatch: one model tool call from lookup to result. dispatch finds the
// tool (by name, then by alias), computes its preview, asks the approver for
// tools that change something, and runs it; the outcome then yields the line
// the user sees (display, present) and the tool message the model gets
// (modelContent). No failure here ends a turn: every one of them becomes text
// for the model.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/approver.h"
#include "api/ui.h"
#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"
#include "tools/registry.h"

namespace nimbrel::agent {

// What became of one tool call. The values are stable.
enum class toolStatus {
  toolExecuted = 0,        // the tool ran; Err is what Execute returned
  toolUnknown = 1,         // no tool has this name or alias
  toolPreviewFailed = 2,   // Preview failed; the tool did not run
  toolApprovalFailed = 3,  // the approver returned an error; the tool did not run
  toolDenied = 4,          // the call was refused; the tool did not run
};

struct toolOutcome {
  backend::ToolCall Call;  // as the model made it (name as written)
  toolStatus Status = toolStatus::toolExecuted;
  std::string Output;  // toolExecuted only
  std::optional<Error> Err;
  bool quiet = false;  // toolExecuted only: the UI shows a summary
};

// The descriptions of all registered tools in registration order; aliases
// are not listed.
std::vector<backend::ToolSpec> toolSpecs(const tools::Registry& registry);

// Runs one call through lookup, preview, approval and execution. Blocks for as
// long as the approver and the tool do; both get ctx.
toolOutcome dispatch(const Ctx& ctx, const tools::Registry& registry, Approver& approver,
                     const backend::ToolCall& call);

// What the UI shows for an outcome: a text and, for failures, an error.
struct shownResult {
  std::string Text;
  std::optional<Error> Err;
};
shownResult display(const toolOutcome& outcome);

// Shows the outcome through ui.ToolResult under the name the model used,
// then reports it through ui.ToolOutcome with the model's text.
void present(api::UI& ui, const toolOutcome& outcome);

// The content of the "tool" message for the model.
std::string modelContent(const toolOutcome& outcome);

// "(empty)" or "(N lines, M bytes)": the one-line stand-in for the output of a
// tool that asks for quiet results.
std::string resultSummary(std::string_view s);

}  // namespace nimbrel::agent
