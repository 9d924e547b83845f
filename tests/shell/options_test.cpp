/*
 * Checks the command-line parser and its usage text. Table-driven cases pass argument lists to
 * ParseOptions and compare the parsed prompt, output format, allowed tools and workspace, or the
 * exact usage-error message. Other checks cover the model and host overrides, and show that a help
 * flag is reported even when an undefined flag follows it. They also show that options end at the
 * first argument that is not an option. The last test pins the opening lines of UsageText and
 * checks that it names each option.
 */
#include "shell/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::shell {
namespace {

using Args = std::vector<std::string_view>;

// The cases cover several forms. Single and double dashes are accepted. In "=" forms, only the
// first "=" splits, so "-p=a=b" gives the prompt "a=b". Comma lists for --allow are trimmed and
// add up across repeats. "--" ends the options, so "-dir" becomes the workspace. Only the first
// positional argument is taken as the workspace.
TEST(Options, ParsesOneShotOptionsInEveryForm) {
  struct Case {
    Args args;
    std::string prompt;
    OutputFormat output;
    std::vector<std::string> allow;
    std::string workspace;
  };
  const Case kCases[] = {
      {{"-p", "hi"}, "hi", OutputFormat::kText, {}, ""},
      {{"--print", "hi", "dir"}, "hi", OutputFormat::kText, {}, "dir"},
      {{"-p=a=b", "--output=json"}, "a=b", OutputFormat::kJson, {}, ""},
      // "-p -" reads standard input: a value that starts with a dash is a value.
      {{"-p", "-", "--output", "text"}, "-", OutputFormat::kText, {}, ""},
      {{"-p", "x", "--allow", "write_file, edit_file", "-allow=run_bash"},
       "x",
       OutputFormat::kText,
       {"write_file", "edit_file", "run_bash"},
       ""},
      {{"-p", "x", "--", "-dir"}, "x", OutputFormat::kText, {}, "-dir"},
      {{"-p", "x", "dir", "more", "-"}, "x", OutputFormat::kText, {}, "dir"},
  };
  for (const Case& c : kCases) {
    // Tags each failure with its argument list, so the failing row can be found.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result<Options> o = ParseOptions(c.args);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->Prompt, c.prompt);
    EXPECT_EQ(o->Output, c.output);
    EXPECT_EQ(o->Allow, c.allow);
    EXPECT_EQ(o->Workspace, c.workspace);
  }
}

TEST(Options, OverridesAndHelp) {
  Result<Options> o = ParseOptions({"-p", "x", "--model", "m:1b", "-host", "http://h:1"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Model, "m:1b");
  EXPECT_EQ(o->Host, "http://h:1");
  // Help sits after a valid "-p x" and before the undefined "-bogus", yet parsing succeeds with
  // Help set rather than failing on "-bogus". "--help=1" shows that the help flag also accepts a
  // value.
  for (std::string_view h : {"-h", "-help", "--h", "--help", "--help=1"}) {
    SCOPED_TRACE(h);
    Result<Options> help = ParseOptions({"-p", "x", h, "-bogus"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->Help);
  }
  // "dir" comes first, so "-p" and "x" are taken as positional arguments and no prompt is set.
  Result<Options> plain = ParseOptions({"dir", "-p", "x"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Prompt) << "options end at the first argument";
  EXPECT_EQ(plain->Workspace, "dir");
}

// Messages must match exactly. A missing value names the flag with one dash ("-print"). An empty
// entry in a comma list, as in "a,,b", is rejected. Overrides without -p are refused, even when a
// workspace follows. A flag placed after the workspace gets a message of its own.
TEST(Options, UsageErrors) {
  struct Case {
    Args args;
    std::string_view want;
  };
  const Case kCases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--print"}, "flag needs an argument: -print"},
      {{"-p", "x", "--output", "xml"}, "invalid value \"xml\" for flag -output: want text or json"},
      {{"-p", "x", "--allow", "a,,b"}, "invalid value \"a,,b\" for flag -allow"},
      {{"--model", "m"}, "--output, --allow, --model and --host need -p"},
      {{"--allow", "all", "dir"}, "--output, --allow, --model and --host need -p"},
      {{"-p", "x", "dir", "--allow", "all"}, "options go before the workspace directory: --allow"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result<Options> o = ParseOptions(c.args);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), c.want);
  }
}

TEST(Options, UsageKeepsItsFirstLinesAndListsEveryOption) {
  const std::string u = UsageText("nimbrel");
  EXPECT_TRUE(u.starts_with("Usage: nimbrel [options] [workspace-dir]\n")) << u;
  EXPECT_NE(u.find("Configuration lives in .nimbrel/settings.json and .nimbrel/AGENTS.md,\n"
                   "created with defaults on first run.\n"),
            std::string::npos);
  // Each of these option spellings must appear somewhere in the usage text.
  for (std::string_view opt : {"-p, --print", "--output", "--allow", "--model", "--host", "-h"}) {
    EXPECT_NE(u.find(opt), std::string::npos) << opt;
  }
}

}  // namespace
}  // namespace nimbrel::shell
