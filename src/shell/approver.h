#pragma once
// CLIApprover asks the approval question on the terminal with a Yes / Always /
// No menu and remembers "Always" for the rest of the process. It is the
// shell's side of agent::Approver; it never decides by itself.

#include <memory>
#include <ostream>
#include <string>

#include "agent/approver.h"
#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"
#include "term/line_reader.h"

namespace nimbrel::shell {

// The colours of the approval menu: question and options in the terminal's
// own foreground, the highlighted option in orange (colour 215 of the
// 256-colour palette).
term::SelectStyle approveStyle();

class CLIApprover : public agent::Approver {
 public:
  // in shows and reads the menu; out receives the blank line and the preview.
  // Both are borrowed and must outlive the approver.
  CLIApprover(term::LineReader& in, std::ostream& out) : In(in), Out(out) {}

  // Asks the user unless "Always" was chosen before. A menu that fails (the
  // user cancelled it, input ended) counts as "No"; it never returns an
  // error. The context is not consulted: a pending question is still asked
  // when the turn has been interrupted, and the tool then sees the cancel.
  Result<bool> Approve(const Ctx& ctx, const backend::ToolCall& call,
                       const std::string& preview) override;

  term::LineReader& In;
  std::ostream& Out;
  // Shown once, before the first question, then cleared; empty for nothing.
  // Start-up sets it when commands run without the sandbox.
  std::string FirstNotice;

 private:
  // Set once the user chose "Always"; never cleared, not even by a reset of
  // the conversation.
  bool autoAll_ = false;
};

std::unique_ptr<CLIApprover> NewCLIApprover(term::LineReader& in, std::ostream& out);

}  // namespace nimbrel::shell
