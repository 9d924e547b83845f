/*
 * Tests the Find tool. Find walks a workspace and lists every entry whose name contains the given
 * text, ignoring case. Each entry is shown as a workspace-relative path, and directories end in
 * "/". Most cases write files into the fixture's temporary workspace, run the tool through
 * RunTool, and compare the text or err of the Outcome. Further tests call walkWorkspace directly
 * to pin its order, skipping and stopping. A final test compares the tool's results with find(1)
 * -iname on /usr/include when both are present.
 */
#include "tools/find.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "base/strings.h"
#include "support/temp_dir.h"
#include "support/tool_fixture.h"

namespace nimbrel::tools {
namespace {

namespace fs = std::filesystem;
using nimbrel::testing::Outcome;
using nimbrel::testing::RunTool;
using nimbrel::testing::TempDir;
using nimbrel::testing::TempWorkspace;

// A new Find is built on each call, so every run sees the workspace as it is at that moment. Tests
// that make their own Workspace use this too.
Outcome runFind(const std::shared_ptr<Workspace>& ws, const std::string& args) {
  Find tool(ws);
  return RunTool(tool, args);
}

// The JSON is built by plain concatenation without escaping. A name must already be JSON-escaped
// text. For example, the characters backslash-t reach the tool as a tab.
std::string nameArgs(const std::string& name) { return R"({"name":")" + name + R"("})"; }

class FindTest : public ::testing::Test, protected TempWorkspace {
 protected:
  Outcome find(const std::string& name) { return runFind(ws_, nameArgs(name)); }
};

TEST_F(FindTest, MatchesNamesIgnoringCaseInWalkOrder) {
  dir_.Write("README.md", "");
  dir_.Write("docs/reader/x.txt", "");
  dir_.Write("docs/Thread.c", "");
  dir_.Write("src/a/b.c", "");
  // The walk lists entries in byte order. Uppercase letters come before lowercase ones, so
  // README.md precedes docs, and docs/Thread.c precedes docs/reader/. "Thread" matches because its
  // lowercased form contains "read".
  EXPECT_EQ(find("READ").text, "README.md\ndocs/Thread.c\ndocs/reader/");
  // A successful search leaves err empty.
  EXPECT_EQ(find("read").err, "");
  // Names only: a path with "/" matches no single name.
  EXPECT_EQ(find("src/a").text, "No results.");
  // Blanks around the name are part of the needle.
  dir_.Write("my notes.txt", "");
  EXPECT_EQ(find(" notes").text, "my notes.txt");
  EXPECT_EQ(find("notes ").text, "No results.");
}

TEST_F(FindTest, HiddenEntriesAndTheRootAreMatchedToo) {
  dir_.Write(".git/config", "");
  dir_.Write("app.config.js", "");
  // The hidden directory is entered, so .git/config is found. ".git" itself is not listed, because
  // its name lacks "config". The '.' byte sorts before letters, so .git comes first.
  EXPECT_EQ(find("config").text, ".git/config\napp.config.js");
  // The workspace directory's own name ("nimbrel-test-XXXXXX").
  const std::string own = fs::path(dir_.path()).filename().string();
  // A prefix of the root's own name matches only the root, which is listed as "./".
  EXPECT_EQ(find(own.substr(0, 12)).text, "./");
}

TEST_F(FindTest, LinksAreListedNotEnteredNorMarked) {
  dir_.Write("real/target.txt", "");
  fs::create_directory_symlink("real", dir_ / "linkdir");
  fs::create_directory_symlink("/", dir_ / "rootlink");
  fs::create_symlink("missing", dir_ / "dangling-link");
  // Links are matched by their own name, dangling ones included. A link to a directory gets no
  // "/". The order follows bytes: dangling-link, linkdir, rootlink.
  EXPECT_EQ(find("link").text, "dangling-link\nlinkdir\nrootlink");
  // The file appears once, under real/. Nothing is listed through linkdir, which shows the link is
  // not entered.
  EXPECT_EQ(find("target").text, "real/target.txt");
  // rootlink points at "/", but it is not followed, so nothing from the system tree shows up.
  EXPECT_EQ(find("etc").text, "No results.");
}

TEST_F(FindTest, UnicodeLowerCase) {
  dir_.Write("Äpfel/ÜBER.txt", "");
  dir_.Write("plain.TXT", "");
  EXPECT_EQ(find("äpfel").text, "Äpfel/");
  EXPECT_EQ(find("ÜBER.TXT").text, "Äpfel/ÜBER.txt");
  // Case folding covers non-ASCII letters. plain.TXT comes first because the UTF-8 bytes of "Ä"
  // (0xC3 0x84) sort after every ASCII byte.
  EXPECT_EQ(find(".txt").text, "plain.TXT\nÄpfel/ÜBER.txt");
}

TEST_F(FindTest, ArgumentErrors) {
  struct Case {
    std::string args;
    std::string err;
  };
  // Each rejected call returns empty text and only the error. A name made only of blanks counts as
  // missing, and that includes the ideographic space U+3000.
  const Case kCases[] = {
      {"{}", "name is required"},
      {nameArgs(""), "name is required"},
      {nameArgs(" \\t\\n"), "name is required"},
      {nameArgs("\u3000"), "name is required"},
      {R"({"name":3})",
       "bad arguments: cannot unmarshal number into field \"name\" of type string"},
      {"[]", "bad arguments: cannot unmarshal array into arguments of type object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    const Outcome got = runFind(ws_, c.args);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.text, "");
  }
}

TEST_F(FindTest, InterruptedTurnEndsTheWalk) {
  dir_.Write("a.txt", "");
  Ctx turn = Context::WithCancel(Context::Background());
  // The context is cancelled before Execute runs. The walk therefore ends at once, the error is
  // prefixed "find: ", and no partial list is returned.
  turn->Cancel();
  Find tool(ws_);
  ToolOutput out = tool.Execute(turn, nameArgs("a"));
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->Message(), "find: context canceled");
  EXPECT_EQ(out.Text, "");
}

TEST(FindWorkspace, RootReachedThroughALinkIsWalked) {
  TempDir d;
  d.Write("real/sub/file.txt", "");
  fs::create_directory_symlink(d / "real", d / "linked");
  // The workspace is opened through a link to a directory. Paths are reported relative to the link
  // ("sub/..."), and the walk still descends into it.
  auto ws = Workspace::New(d / "linked");
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(runFind(*ws, nameArgs("file")).text, "sub/file.txt");
  EXPECT_EQ(runFind(*ws, nameArgs("sub")).text, "sub/");
}

// The walk itself: every entry once, the root first, names in byte order at
// each level, and a skipped directory's contents never visited.
TEST(WalkWorkspace, OrderAndSkipping) {
  TempDir d;
  // The names mix a hidden entry, upper and lower case, and a name that extends "a" with "-". This
  // pins the byte order: "." < "A" < "a" < "a-b" < "b".
  for (const char* f : {"b/x", "a-b", "a/z", "a/B", "A", ".h/y"}) d.Write(f, "");
  auto ws = Workspace::New(d.path());
  ASSERT_TRUE(ws.has_value());
  std::string order;
  walkWorkspace(**ws, [&](const walkEntry& e) {
    order += std::string(e.rel) + (e.isDir ? "/" : "") + " ";
    // Returning kSkipDir for "a" still reports "a" itself but never visits a/z or a/B.
    return e.name == "a" ? walkStep::kSkipDir : walkStep::kContinue;
  });
  // The root is reported first, as "." with isDir set. Each directory's contents follow it right
  // away.
  EXPECT_EQ(order, "./ .h/ .h/y A a/ a-b b/ b/x ");
  order.clear();
  walkWorkspace(**ws, [&](const walkEntry& e) {
    order += std::string(e.rel) + " ";
    // kStop ends the whole walk right after a/B is reported. Because "B" < "z", a/z is never
    // reached.
    return e.rel == "a/B" ? walkStep::kStop : walkStep::kContinue;
  });
  EXPECT_EQ(order, ". .h .h/y A a a/B ");
}

// find against find(1) on a real tree: the same set of paths, directories
// marked, for several names.
TEST(FindAgainstFind, SameMatchesAsFindIname) {
  const std::string root = "/usr/include";
  if (!fs::is_directory(root) || std::system("find --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs find(1) and /usr/include";
  }
  auto ws = Workspace::New(root);
  ASSERT_TRUE(ws.has_value());
  for (const std::string name : {"std", "LINUX", "_h", "x86", "types.h", "zzz-nothing"}) {
    SCOPED_TRACE(name);
    // The pattern -iname '*name*' is the same case-insensitive substring test. %P prints the path
    // relative to the root (empty for the root itself), and %y prints a one-letter type. LC_ALL=C
    // keeps the case rules to bytes.
    const std::string cmd = "LC_ALL=C find " + root + " -iname '*" + name + "*' -printf '%P %y\\n'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> want;
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::string s(line);
      // This drops the newline. The next two steps strip the space and the type letter, and mark
      // the entry with "/" only when the letter is "d".
      s.pop_back();
      const bool dir = s.ends_with(" d");
      s.resize(s.size() - 2);
      // find prints an empty relative path for the root; Find reports that entry as "./".
      want.insert(s.empty() ? "./" : s + (dir ? "/" : ""));
    }
    ::pclose(p);
    const Outcome got = runFind(*ws, nameArgs(name));
    std::set<std::string> have;
    // "No results." stands for the empty set, not for an entry with that name.
    if (got.text != "No results.") {
      for (const std::string& s : Split(got.text, '\n')) have.insert(s);
    }
    EXPECT_EQ(have, want);
    // The set would hide duplicates. Comparing it with the raw line count ensures Find lists each
    // entry once.
    EXPECT_EQ(have.size(), got.text == "No results." ? 0 : Split(got.text, '\n').size());
  }
}

}  // namespace
}  // namespace nimbrel::tools
