#include "shell/approver.h"

#include <fmt/format.h>

#include <vector>

#include "base/json_scan.h"
#include "base/utf8.h"
#include "console/console_ui.h"

namespace nimbrel::shell {

namespace {

enum class answer { kYes = 0, kAlways = 1, kNo = 2 };

// More than any terminal row holds.
constexpr size_t kQuestionArgsMax = 1024;

}  // namespace

term::SelectStyle approveStyle() {
  // The terminal's own foreground for the text: white would vanish on a
  // light background.
  term::SelectStyle s;
  s.Question = "";
  s.Option = "";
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

  // The menu cuts the question to one row; the preview above shows the
  // substance. The arguments are cut long before that so a huge write costs
  // nothing at each redraw.
  std::string args = json::ReEncodeJson(call.Arguments);
  if (args.size() > kQuestionArgsMax) {
    args.resize(utf8::CutPoint(args, kQuestionArgsMax));
    args += "…";
  }
  const std::string question = fmt::format("Allow {}({})?", call.Name, args);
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
