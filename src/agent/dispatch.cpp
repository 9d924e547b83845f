#include "agent/dispatch.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "tools/tool.h"

namespace nimbrel::agent {

std::vector<backend::ToolSpec> toolSpecs(const tools::Registry& registry) {
  std::vector<backend::ToolSpec> specs;
  for (const tools::Tool* tool : registry.List()) {
    specs.push_back({tool->Name(), tool->Description(), tool->Schema()});
  }
  return specs;
}

toolOutcome dispatch(const Ctx& ctx, const tools::Registry& registry, Approver& approver,
                     const backend::ToolCall& call) {
  toolOutcome out;
  out.Call = call;
  // Once the turn is interrupted its remaining calls neither ask nor run (a
  // file must not be written after Ctrl+C); each still gets a result, as the
  // history needs one per call.
  if (std::optional<Error> done = ctx->Err()) {
    out.Status = toolStatus::toolExecuted;
    out.Err = std::move(*done);
    return out;
  }
  tools::Tool* tool = registry.Get(call.Name);
  if (tool == nullptr) {
    out.Status = toolStatus::toolUnknown;
    out.Err = Error("unknown tool " + Quote(call.Name));
    return out;
  }

  // The preview comes before the read-only test: a read-only tool with a
  // preview (web search) still has its arguments checked by it, and a
  // failing preview stops the call although the text is never shown.
  std::string preview;
  if (auto* previewer = dynamic_cast<tools::Previewer*>(tool)) {
    Result<std::string> p = previewer->Preview(ctx, call.Arguments);
    if (!p) {
      out.Status = toolStatus::toolPreviewFailed;
      out.Err = std::move(p.error());
      return out;
    }
    preview = std::move(*p);
  }

  if (!tool->ReadOnly()) {
    Result<bool> approved = approver.Approve(ctx, call, preview);
    if (!approved) {
      out.Status = toolStatus::toolApprovalFailed;
      out.Err = std::move(approved.error());
      return out;
    }
    if (!*approved) {
      out.Status = toolStatus::toolDenied;
      return out;
    }
  }

  if (auto* quiet = dynamic_cast<tools::QuietResult*>(tool)) out.quiet = quiet->IsQuiet();
  tools::ToolOutput result = tool->Execute(ctx, call.Arguments);
  out.Status = toolStatus::toolExecuted;
  out.Output = std::move(result.Text);
  out.Err = std::move(result.Err);
  return out;
}

shownResult display(const toolOutcome& o) {
  switch (o.Status) {
    case toolStatus::toolDenied:
      // Shown as a failure (the red cross): nothing ran.
      return {"", Error("denied by user")};
    case toolStatus::toolUnknown:
    case toolStatus::toolPreviewFailed:
    case toolStatus::toolApprovalFailed:
      return {"", o.Err};
    case toolStatus::toolExecuted:
      break;
  }
  if (!o.Err && o.quiet) return {resultSummary(o.Output), std::nullopt};
  return {o.Output, o.Err};
}

void present(api::UI& ui, const toolOutcome& o) {
  shownResult shown = display(o);
  ui.ToolResult(o.Call.Name, shown.Text, shown.Err);
  api::ToolStatus status = api::ToolStatus::kError;
  if (o.Status == toolStatus::toolDenied) {
    status = api::ToolStatus::kDenied;
  } else if (o.Status == toolStatus::toolExecuted && !o.Err) {
    status = api::ToolStatus::kOk;
  }
  ui.ToolOutcome(o.Call.Name, status, modelContent(o));
}

std::string modelContent(const toolOutcome& o) {
  const std::string errText = o.Err ? o.Err->Message() : std::string();
  switch (o.Status) {
    case toolStatus::toolUnknown:
    case toolStatus::toolPreviewFailed:
      return "error: " + errText;
    case toolStatus::toolApprovalFailed:
      return "error: approval failed: " + errText;
    case toolStatus::toolDenied:
      return "The user denied permission to run this tool.";
    case toolStatus::toolExecuted:
      break;
  }
  if (!o.Err) return o.Output;
  if (o.Output.empty()) return "error: " + errText;
  return o.Output + "\nerror: " + errText;
}

std::string resultSummary(std::string_view s) {
  if (s.empty()) return "(empty)";
  auto lines = std::count(s.begin(), s.end(), '\n');
  if (s.back() != '\n') ++lines;
  return fmt::format("({} lines, {} bytes)", lines, s.size());
}

}  // namespace nimbrel::agent
