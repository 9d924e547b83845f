/*
 * Tests PolicyApprover and CheckAllowed. PolicyApprover approves a tool call when the call's name,
 * mapped through the given canonical function, is in the allowed list, or when the list holds
 * "all". CheckAllowed rejects an --allow list that names a tool outside the known set, and names
 * that tool in its error.
 */
#include "shell/policy_approver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::shell {
namespace {

// The lambda maps "writer" to "write_file", so an alias passes when its canonical name is allowed.
// Matching is case-sensitive, so "WRITE_FILE" does not allow write_file. An empty list approves
// nothing. A refusal comes back as a false value, not as an error.
TEST(PolicyApprover, RunsOnlyTheNamedToolsUnderAnyOfTheirNames) {
  // "writer" stands for an alias of write_file.
  auto canonical = [](const std::string& n) { return n == "writer" ? "write_file" : n; };
  struct Case {
    std::vector<std::string> allowed;
    std::string call;
    bool want;
  };
  const Case kCases[] = {
      {{}, "write_file", false},
      {{"write_file"}, "write_file", true},
      {{"write_file"}, "writer", true},
      {{"write_file"}, "edit_file", false},
      {{"edit_file", "run_bash"}, "run_bash", true},
      {{"all"}, "anything", true},
      {{"WRITE_FILE"}, "write_file", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.allowed) + " " + c.call);
    PolicyApprover approver(c.allowed, canonical);
    Result<bool> r = approver.Approve(Context::Background(), {c.call, "{}"}, "preview");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(PolicyApprover, CheckAllowedNamesTheUnknownTool) {
  const std::vector<std::string> known{"read_file", "write_file"};
  // "all" passes although it is not a known tool. The error lists the known tools in their given
  // order, then "or all".
  EXPECT_TRUE(CheckAllowed({"write_file", "all"}, known));
  Result<void> r = CheckAllowed({"write_file", "rm"}, known);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "--allow: unknown tool \"rm\" (tools: read_file, write_file, or all)");
}

}  // namespace
}  // namespace nimbrel::shell
