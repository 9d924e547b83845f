#pragma once
// Approval of tool calls that change something. Approver is the question the
// dispatcher asks before running such a tool; CLIApprover asks it on the
// terminal with a Yes / Always / No menu and remembers "Always" for the rest
// of the process. It never decides on read-only tools: dispatch does not ask.

#include <memory>
#include <ostream>
#include <string>

#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"
#include "term/line_reader.h"

namespace nimbrel::agent {

class Approver {
 public:
  virtual ~Approver() = default;
  // Decides whether call may run. preview is the tool's own account of what
  // the call would do (a line diff for file changes), empty when it has none.
  // An error means no decision could be had; the call does not run either way.
  virtual Result<bool> Approve(const Ctx& ctx, const backend::ToolCall& call,
                               const std::string& preview) = 0;
};

// The colours of the approval menu: white question and options, the
// highlighted option in orange (colour 215 of the 256-colour palette).
term::SelectStyle approveStyle();

class CLIApprover : public Approver {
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

 private:
  // Set once the user chose "Always"; never cleared, not even by a reset of
  // the conversation.
  bool autoAll_ = false;
  // Set once the first question has been asked, with the notice that
  // commands run unconfined where the kernel offers no sandbox.
  bool sandboxNoticeShown_ = false;
};

std::unique_ptr<CLIApprover> NewCLIApprover(term::LineReader& in, std::ostream& out);

}  // namespace nimbrel::agent
