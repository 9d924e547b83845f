#pragma once
// Approval of tool calls that change something. Approver is the question the
// dispatcher asks before running such a tool; the shell asks it on the
// terminal (shell/approver.h). It is never asked about read-only tools:
// dispatch does not ask.

#include <string>

#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"

namespace nimbrel::agent {

class Approver {
 public:
  virtual ~Approver() = default;
  // Decides whether call may run. preview is the tool's own account of what
  // the call would do (a line diff for file changes), empty when it has none.
  // An error means no decision could be had; the call does not run either way.
  // Called on the turn's thread; may block on the user.
  virtual Result<bool> Approve(const Ctx& ctx, const backend::ToolCall& call,
                               const std::string& preview) = 0;
};

}  // namespace nimbrel::agent
