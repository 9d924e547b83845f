/*
 * Approves tool calls from a fixed allow list instead of asking anyone: kAllowAll in the list
 * approves every call, otherwise a call passes only when its name, after canonical mapping, is
 * listed. CheckAllowed rejects unknown names up front.
 */
#include "shell/policy_approver.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace nimbrel::shell {

PolicyApprover::PolicyApprover(std::vector<std::string> allowed,
                               std::function<std::string(const std::string&)> canonical)
    : allowed_(std::move(allowed)), canonical_(std::move(canonical)) {
  // Found once here, so Approve never searches for kAllowAll per call.
  all_ = std::ranges::find(allowed_, kAllowAll) != allowed_.end();
}

Result<bool> PolicyApprover::Approve(const Ctx& /*ctx*/, const backend::ToolCall& call,
                                     const std::string& /*preview*/) {
  if (all_) return true;
  // Without a canonical function the raw name is matched.
  const std::string name = canonical_ ? canonical_(call.Name) : call.Name;
  return std::ranges::find(allowed_, name) != allowed_.end();
}

Result<void> CheckAllowed(const std::vector<std::string>& allowed,
                          const std::vector<std::string>& known) {
  for (const std::string& name : allowed) {
    if (name == kAllowAll || std::ranges::find(known, name) != known.end()) continue;
    std::string list;
    // Joins known in order, e.g. {a, b} gives "a, b".
    for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
    return Fail(fmt::format("--allow: unknown tool {} (tools: {}, or all)", Quote(name), list));
  }
  return {};
}

}  // namespace nimbrel::shell
