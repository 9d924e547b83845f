/*
 * Tests how one tool call from the model is dispatched against a registry and an approver, and how
 * its outcome is shown to the user and returned to the model. dispatch resolves the name, aliases
 * included, then runs the tool's preview, asks the approver only for tools that are not read-only,
 * and executes; each point where it stops sets its own toolStatus. display and modelContent then
 * turn one toolOutcome into two texts: a possibly shortened one for the UI, and the full output
 * plus any error for the model.
 */
#include "agent/dispatch.h"

#include <gtest/gtest.h>

#include "agent/fakes.h"
#include "tools/registry.h"

namespace nimbrel::agent {
namespace {

using testing::FakeApprover;
using testing::FakeTool;
using testing::RecordingUI;

// The default arguments match FakeTool's schema, so tests that ignore arguments can omit them.
backend::ToolCall call(std::string name, std::string args = R"({"x":"1"})") {
  return backend::ToolCall{std::move(name), std::move(args)};
}

class Dispatch : public ::testing::Test {
 protected:
  // reader is read-only, quiet and reachable as cat. writer needs approval and previews as "+ new
  // line".
  Dispatch() {
    reader->aliases = {"cat"};
    reader->quiet = true;
    reader->output = {"one\ntwo\n", std::nullopt};
    writer->preview = std::string("+ new line");
    registry.Register(reader);
    registry.Register(writer);
  }

  toolOutcome run(const backend::ToolCall& c) {
    return dispatch(Context::Background(), registry, approver, c);
  }

  std::shared_ptr<FakeTool> reader = std::make_shared<FakeTool>("read_file", true);
  std::shared_ptr<FakeTool> writer = std::make_shared<FakeTool>("write_file", false);
  tools::Registry registry;
  FakeApprover approver;
};

TEST_F(Dispatch, ToolSpecsFollowRegistrationOrderWithoutAliases) {
  std::vector<backend::ToolSpec> specs = toolSpecs(registry);
  // Aliases add no spec: reader is also reachable as cat, yet only two specs come back, in
  // registration order.
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].Name, "read_file");
  EXPECT_EQ(specs[0].Description, "The read_file tool.");
  EXPECT_EQ(specs[0].Parameters, reader->Schema());
  EXPECT_EQ(specs[1].Name, "write_file");
  EXPECT_TRUE(toolSpecs(tools::Registry()).empty());
}

TEST_F(Dispatch, UnknownToolIsNamedQuotedAndNothingRuns) {
  toolOutcome o = run(call("rm \"-rf\""));
  EXPECT_EQ(o.Status, toolStatus::toolUnknown);
  ASSERT_TRUE(o.Err);
  // The name is quoted with its inner quotes escaped, and modelContent puts "error: " before the
  // message.
  EXPECT_EQ(o.Err->Message(), R"(unknown tool "rm \"-rf\"")");
  EXPECT_EQ(modelContent(o), R"(error: unknown tool "rm \"-rf\"")");
  EXPECT_TRUE(approver.asked.empty());
}

TEST_F(Dispatch, AliasRunsTheToolButKeepsTheNameAsWritten) {
  toolOutcome o = run(call("cat"));
  EXPECT_EQ(o.Status, toolStatus::toolExecuted);
  // Call.Name stays as the model wrote it, while reader's Execute receives the arguments.
  EXPECT_EQ(o.Call.Name, "cat");
  EXPECT_EQ(reader->executed, std::vector<std::string>{R"({"x":"1"})"});
  RecordingUI ui;
  present(ui, o);
  // present shows the alias name with the quiet summary: the output is 8 bytes in 2 lines, with no
  // error.
  EXPECT_EQ(ui.calls, std::vector<std::string>{"ToolResult cat|(2 lines, 8 bytes)|-"});
}

TEST_F(Dispatch, ReadOnlyToolRunsWithoutAskingAndQuietOnlyShortensTheDisplay) {
  toolOutcome o = run(call("read_file"));
  EXPECT_TRUE(approver.asked.empty());
  EXPECT_TRUE(o.quiet);
  // quiet changes only the UI text; the model still receives the full output.
  EXPECT_EQ(display(o).Text, "(2 lines, 8 bytes)");
  EXPECT_EQ(modelContent(o), "one\ntwo\n");
}

TEST_F(Dispatch, ChangingToolIsAskedWithItsPreview) {
  toolOutcome o = run(call("write_file"));
  // FakeApprover joins the name and preview with a space, which shows the preview reached the
  // question.
  EXPECT_EQ(approver.asked, std::vector<std::string>{"write_file + new line"});
  EXPECT_EQ(o.Status, toolStatus::toolExecuted);
  EXPECT_EQ(writer->executed.size(), 1u);
}

TEST_F(Dispatch, RefusalAndApproverErrorStopTheTool) {
  // The queue answers the first call with a refusal and the second with an error.
  approver.answers = {false, Fail("terminal gone")};
  toolOutcome denied = run(call("write_file"));
  EXPECT_EQ(denied.Status, toolStatus::toolDenied);
  // Shown with the red cross: nothing ran.
  EXPECT_EQ(display(denied).Text, "");
  ASSERT_TRUE(display(denied).Err);
  EXPECT_EQ(display(denied).Err->Message(), "denied by user");
  EXPECT_EQ(modelContent(denied), "The user denied permission to run this tool.");

  toolOutcome failed = run(call("write_file"));
  EXPECT_EQ(failed.Status, toolStatus::toolApprovalFailed);
  // An approver error becomes toolApprovalFailed with the message wrapped as "approval failed",
  // and the tool runs in neither case.
  EXPECT_EQ(modelContent(failed), "error: approval failed: terminal gone");
  EXPECT_TRUE(writer->executed.empty());
}

TEST_F(Dispatch, FailingPreviewStopsTheCallBeforeAnyQuestion) {
  writer->preview = Fail("bad arguments: unexpected end of JSON input");
  reader->preview = Fail("query is required");
  // The preview runs even for the read-only tool. Its failure ends the call with an empty text
  // carrying the error.
  for (const char* name : {"write_file", "read_file"}) {
    SCOPED_TRACE(name);
    toolOutcome o = run(call(name, "{"));
    EXPECT_EQ(o.Status, toolStatus::toolPreviewFailed);
    EXPECT_EQ(display(o).Text, "");
    ASSERT_TRUE(display(o).Err);
  }
  // The preview result is fixed, so even valid arguments fail the same way; the model gets "error:
  // " plus the preview's message.
  EXPECT_EQ(modelContent(run(call("write_file"))),
            "error: bad arguments: unexpected end of JSON input");
  EXPECT_TRUE(approver.asked.empty());
  EXPECT_TRUE(writer->executed.empty());
  EXPECT_TRUE(reader->executed.empty());
}

TEST(ToolOutcome, DisplayAndModelContent) {
  auto executed = [](std::string out, std::optional<Error> err, bool quiet) {
    toolOutcome o;
    o.Call = call("t");
    o.Output = std::move(out);
    o.Err = std::move(err);
    o.quiet = quiet;
    return o;
  };
  struct Case {
    const char* name;
    toolOutcome outcome;
    std::string shown;
    std::string shownErr;  // "-" for none
    std::string model;
  };
  // quiet shortens the output only when there is no error; with an error the raw output is shown.
  // For the model, non-empty output is followed by a newline and then "error: " with the message,
  // so output already ending in a newline gets a blank line before the error. With no output, only
  // the error line remains.
  const Case kCases[] = {
      {"plain output", executed("hello", std::nullopt, false), "hello", "-", "hello"},
      {"quiet output", executed("abc", std::nullopt, true), "(1 lines, 3 bytes)", "-", "abc"},
      {"quiet empty", executed("", std::nullopt, true), "(empty)", "-", ""},
      {"output and error", executed("partial\n", Error("exit status 1"), false), "partial\n",
       "exit status 1", "partial\n\nerror: exit status 1"},
      {"quiet with error shows the output", executed("x", Error("boom"), true), "x", "boom",
       "x\nerror: boom"},
      {"error alone", executed("", Error("no such file"), false), "", "no such file",
       "error: no such file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    shownResult s = display(c.outcome);
    EXPECT_EQ(s.Text, c.shown);
    EXPECT_EQ(s.Err ? s.Err->Message() : "-", c.shownErr);
    EXPECT_EQ(modelContent(c.outcome), c.model);
  }
}

TEST(ResultSummary, CountsLinesAndBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Lines are the count of newlines, plus one for an unterminated last part: "a", newline, "b"
  // gives 1 + 1 = 2, while three newlines give 3 + 0. Empty output reads (empty). Sizes are in
  // bytes, so the three-byte string in the last row reports 3.
  const Case kCases[] = {
      {"", "(empty)"},
      {"abc", "(1 lines, 3 bytes)"},
      {"a\nb\n", "(2 lines, 4 bytes)"},
      {"a\nb", "(2 lines, 3 bytes)"},
      {"\n", "(1 lines, 1 bytes)"},
      {"\n\n\n", "(3 lines, 3 bytes)"},
      {"\xe6\x97\xa5", "(1 lines, 3 bytes)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(resultSummary(c.in), c.want);
  }
}

}  // namespace
}  // namespace nimbrel::agent
