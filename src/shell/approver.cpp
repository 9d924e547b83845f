#include "shell/approver.h"

#include <fmt/format.h>

#include <vector>

#include "base/json_scan.h"
#include "console/console_ui.h"

namespace nimbrel::shell {

namespace {

enum class answer { kYes = 0, kAlways = 1, kNo = 2 };

}  // namespace

term::SelectStyle approveStyle() {
  term::SelectStyle s;
  s.Question = "37";
  s.Option = "37";
  s.Selected = "38;5;215";
  s.Url = "";
  s.Digits = 0;
  return s;
}

Result<bool> CLIApprover::Approve(const Ctx& /*ctx*/, const backend::ToolCall& call,
                                  const std::string& preview) {
  if (autoAll_) return true;
  Out << "\n";
  if (!FirstNotice.empty()) {
    // Said once, before the first question (that commands run unconfined,
    // where the kernel offers no sandbox).
    Out << FirstNotice << "\n";
    FirstNotice.clear();
  }
  if (!preview.empty()) console::PrintDiff(Out, preview);
  Out.flush();

  const std::string question =
      fmt::format("Allow {}({})?", call.Name, json::ReEncodeJson(call.Arguments));
  static const std::vector<std::string> kOptions{"Yes", "Always", "No"};
  Result<int> choice =
      In.Select(question, kOptions, static_cast<int>(answer::kYes), approveStyle());
  // Leaving the menu without a choice (cancelled, end of input, an answer
  // that is not an option) is a refusal, never an error: the turn goes on.
  if (!choice) return false;
  switch (static_cast<answer>(*choice)) {
    case answer::kYes:
      return true;
    case answer::kAlways:
      autoAll_ = true;
      return true;
    case answer::kNo:
      return false;
  }
  return false;
}

std::unique_ptr<CLIApprover> NewCLIApprover(term::LineReader& in, std::ostream& out) {
  return std::make_unique<CLIApprover>(in, out);
}

}  // namespace nimbrel::shell
