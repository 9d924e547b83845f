#pragma once
// PolicyApprover answers approval questions without a person, for one-shot
// runs: the tools named on the command line (--allow) run, every other call
// that needs approval is refused as a "No" would be. It never asks and never
// fails. Read-only tools never reach it (dispatch does not ask).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/approver.h"
#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"

namespace nimbrel::shell {

// The name that approves every tool.
inline constexpr std::string_view kAllowAll = "all";

class PolicyApprover : public agent::Approver {
 public:
  // canonical maps a name as the model wrote it (possibly an alias) to the
  // tool's own name, so that "--allow write_file" covers its aliases too.
  PolicyApprover(std::vector<std::string> allowed,
                 std::function<std::string(const std::string&)> canonical);

  Result<bool> Approve(const Ctx& ctx, const backend::ToolCall& call,
                       const std::string& preview) override;

 private:
  std::vector<std::string> allowed_;
  bool all_ = false;
  std::function<std::string(const std::string&)> canonical_;
};

// Checks that every name of allowed is a tool in known or "all"; the error
// names the first unknown one and the tools there are.
Result<void> CheckAllowed(const std::vector<std::string>& allowed,
                          const std::vector<std::string>& known);

}  // namespace nimbrel::shell
