#include "shell/approver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "agent/dispatch.h"
#include "agent/fakes.h"
#include "term/line_reader.h"
#include "tools/registry.h"

namespace nimbrel::shell {
namespace {

using agent::testing::FakeTool;

// A CLIApprover whose menu reads the given answers from a pipe (no
// terminal, so the menu is a numbered list answered with a number) and
// writes everything to a string.
class Approval : public ::testing::Test {
 protected:
  void answer(const std::string& input) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    readFd = fds[0];
    reader = std::make_unique<term::LineReader>(readFd, menuOut);
    approver = NewCLIApprover(*reader, out);
  }
  ~Approval() override {
    approver.reset();
    reader.reset();
    if (readFd >= 0) ::close(readFd);
  }

  bool approve(const std::string& name, const std::string& args, const std::string& preview) {
    Result<bool> r = approver->Approve(Context::Background(), {name, args}, preview);
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  }

  int readFd = -1;
  std::ostringstream out;      // blank line and preview
  std::ostringstream menuOut;  // the menu
  std::unique_ptr<term::LineReader> reader;
  std::unique_ptr<CLIApprover> approver;
};

TEST_F(Approval, YesShowsThePreviewAndAsksEachTime) {
  answer("1\n1\n");
  EXPECT_TRUE(
      approve("write_file", R"({"path":"a<b>.txt", "content":1.50})", "--- a.txt\n- old\n+ new\n"));
  EXPECT_EQ(out.str(),
            "\n \x1b[2m--- a.txt\x1b[0m\n \x1b[31m- old\x1b[0m\n \x1b[32m+ new\x1b[0m\n");
  // The question shows the arguments compact, keys sorted, numbers as written.
  EXPECT_NE(menuOut.str().find(R"(Allow write_file({"content":1.50,"path":"a<b>.txt"})?)"),
            std::string::npos)
      << menuOut.str();
  for (const char* option : {"1 Yes", "2 Always", "3 No"}) {
    EXPECT_NE(menuOut.str().find(option), std::string::npos) << option;
  }

  out.str("");
  EXPECT_TRUE(approve("run_bash", "not json", ""));
  EXPECT_EQ(out.str(), "\n");  // no preview, only the blank line
  EXPECT_NE(menuOut.str().find("Allow run_bash(not json)?"), std::string::npos);
}

TEST_F(Approval, AlwaysApprovesEverythingAfterwardsWithoutAQuestion) {
  answer("2\n");
  EXPECT_TRUE(approve("write_file", "{}", "+ x\n"));
  const std::string shown = out.str() + menuOut.str();
  // No input is left: a further question would be refused.
  EXPECT_TRUE(approve("edit_file", "{}", "+ y\n"));
  EXPECT_TRUE(approve("run_bash", "{}", ""));
  EXPECT_EQ(out.str() + menuOut.str(), shown);
}

TEST_F(Approval, NoAndALeftMenuRefuseWithoutError) {
  struct Case {
    const char* name;
    std::string input;
  };
  const Case kCases[] = {
      {"no", "3\n"},
      {"not an option", "x\n"},
      {"out of range", "7\n"},
      {"end of input", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    answer(c.input);
    EXPECT_FALSE(approve("write_file", "{}", ""));
  }
}

TEST(ApproveStyle, Colours) {
  // The terminal's own foreground for the text: white would vanish on a
  // light background.
  term::SelectStyle s = approveStyle();
  EXPECT_EQ(s.Question, "");
  EXPECT_EQ(s.Option, "");
  EXPECT_EQ(s.Selected, "38;5;215");
  EXPECT_EQ(s.Url, "");
  EXPECT_EQ(s.Digits, 0);
}

// Dispatch through the terminal approver: what reaches the user and the
// model for an alias, a failing preview and a refusal.
TEST_F(Approval, DispatchThroughTheMenu) {
  auto writer = std::make_shared<FakeTool>("write_file", false);
  writer->aliases = {"create_file"};
  writer->preview = std::string("+ line\n");
  tools::Registry registry;
  registry.Register(writer);
  answer("3\n");

  agent::toolOutcome refused = agent::dispatch(Context::Background(), registry, *approver,
                                               {"create_file", R"({"path":"x"})"});
  EXPECT_EQ(refused.Status, agent::toolStatus::toolDenied);
  EXPECT_NE(menuOut.str().find(R"(Allow create_file({"path":"x"})?)"), std::string::npos);
  ASSERT_TRUE(display(refused).Err);
  EXPECT_EQ(display(refused).Err->Message(), "denied by user");

  out.str("");
  menuOut.str("");
  writer->preview = Fail("bad arguments: invalid character 'x'");
  agent::toolOutcome failed =
      agent::dispatch(Context::Background(), registry, *approver, {"write_file", "x"});
  EXPECT_EQ(failed.Status, agent::toolStatus::toolPreviewFailed);
  EXPECT_EQ(modelContent(failed), "error: bad arguments: invalid character 'x'");
  EXPECT_EQ(out.str() + menuOut.str(), "");  // no question was asked
  EXPECT_TRUE(writer->executed.empty());
}

}  // namespace
}  // namespace nimbrel::shell
