/*
 * Tests PrintTree, which draws a workspace directory as a tree of box-drawing branches. After a
 * blank line it adds the count of directories and files. Most cases run the tool through RunTool
 * on the fixture's workspace and compare text and err. They cover argument forms, refusals, hidden
 * entries, depth, links, unreadable directories, the output budget, and timeout or cancellation.
 * The last test calls treeWalker directly with no budget, maps its glyphs to ASCII, and compares
 * the result byte for byte with tree(1) where it is installed.
 */
#include "tools/print_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/tool_fixture.h"
#include "support/unprivileged.h"

namespace nimbrel::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbrel::testing::Outcome;
using nimbrel::testing::RunTool;
using nimbrel::testing::TempDir;
using nimbrel::testing::TempWorkspace;

class PrintTreeTest : public ::testing::Test, protected TempWorkspace {
 protected:
  // The context can be set so that one test can pass an already cancelled turn.
  Outcome run(const std::string& args, const Ctx& ctx = Context::Background()) {
    return RunTool(tool_, args, ctx);
  }

  // The tool is built from ws_, which belongs to the TempWorkspace base. Base classes are
  // initialized before members, so ws_ is ready here.
  PrintTree tool_{ws_};
};

TEST_F(PrintTreeTest, DrawsTheWorkspaceWithTotals) {
  dir_.Write("a.txt", "a");
  dir_.Write("src/b.txt", "b");
  // The root counts as a directory, so root plus src makes 2 directories; a.txt and b.txt make 2
  // files. A last child is drawn with "└── " and its children are indented by four spaces.
  const std::string want = ".\n├── a.txt\n└── src\n    └── b.txt\n\n2 directories, 2 files\n";
  // A path of ".", an empty string, a missing field or null all mean the workspace root.
  for (const char* args : {R"({"path":"."})", R"({"path":""})", "{}", R"({"path":null})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args).text, want);
    // The tool is run a second time for the err check, so both calls must give the same result.
    EXPECT_EQ(run(args).err, "");
  }
}

TEST_F(PrintTreeTest, NestedPrefixesAndAPathBelowTheRoot) {
  dir_.Write("docs/x/deep.md", "");
  dir_.Write("docs/x/other.md", "");
  dir_.Write("docs/y.md", "");
  dir_.Write("zz", "");
  // docs is not the last entry, because zz follows it. Its children therefore carry "│   " to
  // continue the line down to zz. The same holds one level deeper under x.
  EXPECT_EQ(run(R"({"path":"."})").text,
            ".\n"
            "├── docs\n"
            "│   ├── x\n"
            "│   │   ├── deep.md\n"
            "│   │   └── other.md\n"
            "│   └── y.md\n"
            "└── zz\n"
            "\n"
            "3 directories, 4 files\n");
  // The first line is "." whatever the path.
  EXPECT_EQ(run(R"({"path":"docs/x"})").text,
            ".\n├── deep.md\n└── other.md\n\n1 directory, 2 files\n");
}

TEST_F(PrintTreeTest, Totals) {
  // An empty workspace still counts its root, which gives "1 directory". With no files the count
  // uses the plural, "0 files".
  EXPECT_EQ(run("{}").text, ".\n\n1 directory, 0 files\n");
  dir_.Write("one", "");
  EXPECT_EQ(run("{}").text, ".\n└── one\n\n1 directory, 1 file\n");
  fs::remove(dir_ / "one");
  fs::create_directory(dir_ / "d1");
  fs::create_directory(dir_ / "d2");
  // Empty directories are drawn and counted. With d1 and d2 plus the root, that makes 3
  // directories.
  EXPECT_EQ(run("{}").text, ".\n├── d1\n└── d2\n\n3 directories, 0 files\n");
}

TEST_F(PrintTreeTest, Refusals) {
  dir_.Write("a.txt", "a");
  struct Case {
    std::string args;
    std::string err;
  };
  // Each refusal returns empty text. A file path is named as given, even with "./" and a trailing
  // "/". A path leaving the workspace is quoted. A missing path shows the stat error with its
  // absolute path. Values of the wrong type, fractions and numbers too large for the field are
  // reported as unmarshal errors.
  const Case kCases[] = {
      {R"({"path":"a.txt"})", "not a directory: a.txt"},
      {R"({"path":"./a.txt/"})", "not a directory: ./a.txt/"},
      {R"({"path":"../x"})", "path escapes workspace: \"../x\""},
      {R"({"path":"/etc"})", "path escapes workspace: \"/etc\""},
      {R"({"path":"missing"})", "stat " + dir_.path() + "/missing: no such file or directory"},
      {R"({"path":".","depth":"2"})",
       "bad arguments: cannot unmarshal string into field \"depth\" of type integer"},
      {R"({"path":".","depth":1.5})",
       "bad arguments: cannot unmarshal number 1.5 into field \"depth\" of type integer"},
      // Too large for the field: an error, not a depth of -1 (unlimited).
      {R"({"path":".","depth":18446744073709551615})",
       "bad arguments: cannot unmarshal number 18446744073709551615 into field \"depth\" of type "
       "integer"},
      {R"({"path":".","all":1})",
       "bad arguments: cannot unmarshal number into field \"all\" of type boolean"},
      {R"({"path":7})",
       "bad arguments: cannot unmarshal number into field \"path\" of type string"},
      {R"("x")", "bad arguments: cannot unmarshal string into arguments of type object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    const Outcome got = run(c.args);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.text, "");
  }
}

TEST_F(PrintTreeTest, HiddenEntriesOnlyWithAll) {
  dir_.Write(".env", "");
  dir_.Write(".git/config", "");
  dir_.Write("src/.cache/x", "");
  dir_.Write("src/main.c", "");
  // Without all, entries whose names start with "." are neither drawn nor counted, and neither are
  // their contents. This holds at every level, so src/.cache is also left out.
  EXPECT_EQ(run(R"({"path":"."})").text, ".\n└── src\n    └── main.c\n\n2 directories, 1 file\n");
  // With all, there are 4 directories (root, .git, src, .cache) and 4 files (.env, config, x,
  // main.c).
  EXPECT_EQ(run(R"({"path":".","all":true})").text,
            ".\n"
            "├── .env\n"
            "├── .git\n"
            "│   └── config\n"
            "└── src\n"
            "    ├── .cache\n"
            "    │   └── x\n"
            "    └── main.c\n"
            "\n"
            "4 directories, 4 files\n");
}

TEST_F(PrintTreeTest, DepthLimitsWhatIsOpened) {
  dir_.Write("a/b/c/d.txt", "");
  dir_.Write("top.txt", "");
  // At depth 1 only the root's children are drawn. a is counted but not opened, which gives 2
  // directories (root, a) and 1 file (top.txt).
  const std::string one = ".\n├── a\n└── top.txt\n\n2 directories, 1 file\n";
  EXPECT_EQ(run(R"({"path":".","depth":1})").text, one);
  // A negative depth gives the same tree as depth 1.
  EXPECT_EQ(run(R"({"path":".","depth":-5})").text, one);
  EXPECT_EQ(run(R"({"path":".","depth":2})").text,
            ".\n├── a\n│   └── b\n└── top.txt\n\n3 directories, 1 file\n");
  // Depth 0 places no limit, so the full tree is drawn: 4 directories (root, a, b, c) and 2 files.
  EXPECT_EQ(run(R"({"path":".","depth":0})").text,
            ".\n├── a\n│   └── b\n│       └── c\n│           └── d.txt\n└── top.txt\n\n"
            "4 directories, 2 files\n");
}

TEST_F(PrintTreeTest, LinksAreDrawnWithTheirTargetAndNotFollowed) {
  dir_.Write("real/inner.txt", "");
  fs::create_directory_symlink("real", dir_ / "dirlink");
  fs::create_symlink("nowhere/at/all", dir_ / "dangling");
  fs::create_directory_symlink("/", dir_ / "rootlink");
  // Each link is drawn as "name -> target" and never opened, even one pointing at "/". Links count
  // as files, which gives 2 directories (root, real) and 4 files (dangling, dirlink, inner.txt,
  // rootlink).
  EXPECT_EQ(run("{}").text,
            ".\n"
            "├── dangling -> nowhere/at/all\n"
            "├── dirlink -> real\n"
            "├── real\n"
            "│   └── inner.txt\n"
            "└── rootlink -> /\n"
            "\n"
            "2 directories, 4 files\n");
}

// Runs the tool where permission bits count: as root, in a child process
// that has given up its privileges for those of "nobody".
std::string runUnprivileged(PrintTree& tool, const std::string& args) {
  // Only the Text of the tool's output is asked for, so a returned error would not appear in the
  // comparison.
  return nimbrel::testing::RunUnprivileged(
             [&] { return tool.Execute(Context::Background(), args).Text; })
      .report;
}

TEST_F(PrintTreeTest, UnreadableDirectoryGetsAnErrorLine) {
  dir_.Write("locked/secret.txt", "");
  dir_.Write("sub/after.txt", "");
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((dir_ / "sub").c_str(), 0755);
  ::chmod((dir_ / "locked").c_str(), 0);
  // The locked directory's mode is 0, so opening it fails for an unprivileged user. The error line
  // takes the place of its children under the child prefix. locked still counts as a directory,
  // the walk goes on to sub, and secret.txt is not counted.
  EXPECT_EQ(runUnprivileged(tool_, "{}"),
            ".\n"
            "├── locked\n"
            "│   [error opening dir: open " +
                dir_.path() +
                "/locked: permission denied]\n"
                "└── sub\n"
                "    └── after.txt\n"
                "\n"
                "3 directories, 1 file\n");
  ::chmod((dir_ / "locked").c_str(), 0755);
}

TEST_F(PrintTreeTest, OutputBeyondTheBudgetIsCut) {
  // 400 entries of 60-byte names draw far more than 16384 bytes.
  for (int i = 0; i < 400; ++i) {
    char name[80];
    // This spreads 400 files over 20 directories of 20 files each. For example, i = 25 gives
    // directory d001 and a file name of 56 "n" followed by "5".
    std::snprintf(name, sizeof name, "d%03d/%s", i / 20, std::string(56, 'n').c_str());
    dir_.Write(std::string(name) + std::to_string(i % 20), "");
  }
  const Outcome got = run("{}");
  EXPECT_EQ(got.err, "");
  // The drawing is cut at exactly 16384 bytes and the marker is appended. The totals line never
  // appears.
  ASSERT_EQ(got.text.size(), 16384 + std::string("\n... [output truncated]").size());
  EXPECT_THAT(got.text, ::testing::EndsWith("\n... [output truncated]"));
  EXPECT_THAT(got.text, ::testing::Not(::testing::HasSubstr("directories")));
  EXPECT_THAT(got.text, ::testing::StartsWith(".\n├── d000\n│   ├── nnnn"));
}

TEST_F(PrintTreeTest, TimeOutAndCancelReturnThePartialTree) {
  dir_.Write("a/b.txt", "");
  // A timeout of 0s expires before anything below the root is drawn. The partial tree, just ".",
  // is still returned along with the timeout error.
  PrintTree expired(ws_, 0s);
  ToolOutput out = expired.Execute(Context::Background(), "{}");
  EXPECT_EQ(out.Text, ".\n");
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->Message(), "print_tree timed out after 0s");

  Ctx turn = Context::WithCancel(Context::Background());
  turn->Cancel();
  // A cancelled turn also keeps the partial ".". This differs from find, which returns empty text
  // when cancelled.
  const Outcome cancelled = run("{}", turn);
  EXPECT_EQ(cancelled.text, ".\n");
  EXPECT_EQ(cancelled.err, "print_tree: context canceled");

  // plural picks the singular form only for a count of 1, so 0 takes the plural.
  EXPECT_EQ(plural(1, "file", "files"), "file");
  EXPECT_EQ(plural(0, "file", "files"), "files");
  EXPECT_EQ(kTreeTimeout, 30s);
}

// Draws dir completely (no budget) and maps the glyphs to the ASCII ones that
// tree(1) uses in the C locale.
std::string drawAscii(const std::string& dir, bool all) {
  // With all set and the budget at SIZE_MAX, nothing is hidden unless asked and nothing is cut.
  // walk returns an empty optional when no error occurred. The comparison with tree(1), stripped
  // of its first line and report, means walk writes only the lines below the root, with no totals.
  treeWalker w;
  w.all = all;
  w.budget = SIZE_MAX;
  std::string out;
  EXPECT_FALSE(w.walk(Context::Background(), out, dir, "", 1).has_value());
  std::string ascii;
  for (size_t i = 0; i < out.size();) {
    // Each box glyph takes 3 bytes in UTF-8. "├── " is therefore 3 + 3 + 3 + 1 = 10 bytes, and "│
    // " is 3 + 3 = 6 bytes.
    if (out.compare(i, 10, "├── ") == 0) {
      ascii += "|-- ";
      i += 10;
    } else if (out.compare(i, 10, "└── ") == 0) {
      ascii += "`-- ";
      i += 10;
    } else if (out.compare(i, 6, "│   ") == 0) {
      ascii += "|   ";
      i += 6;
    } else {
      // Every other byte is copied unchanged, including the bytes of names.
      ascii += out[i++];
    }
  }
  return ascii;
}

// What tree(1) draws below its first line (the directory's name); -N prints
// names as they are instead of escaping blanks.
std::string treeOutput(const std::string& dir, bool all) {
  // -n turns off colour and --noreport drops the totals; -a adds hidden entries. In the C locale,
  // tree uses ASCII branches and byte order. The directory is wrapped in single quotes for the
  // shell.
  const std::string cmd = std::string("LC_ALL=C tree -n -N --noreport ") + (all ? "-a " : "") +
                          "'" + dir + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  // If the command cannot be started the result is "". The caller's check that the output is not
  // empty then fails.
  if (p == nullptr) return "";
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  const size_t firstLine = out.find('\n');
  // This drops tree's first line, the directory's own name.
  return firstLine == std::string::npos ? "" : out.substr(firstLine + 1);
}

bool haveTree() { return std::system("tree --version >/dev/null 2>&1") == 0; }

TEST(PrintTreeAgainstTree, SameEntriesInTheSameOrder) {
  if (!haveTree()) GTEST_SKIP() << "tree(1) is not installed";
  TempDir made;
  // The set covers a hidden directory, upper and lower case, a blank in a name, "_" and "-", and
  // "10" before "9" in byte order. It also includes a link to a directory and a dangling link.
  made.Write(".hidden/x", "");
  made.Write("B/upper", "");
  made.Write("a b/with space", "");
  made.Write("a/_under", "");
  made.Write("a/-dash", "");
  made.Write("a/10", "");
  made.Write("a/9", "");
  fs::create_directory_symlink("a", made / "link");
  fs::create_symlink("gone", made / "zz-dangling");
  // /usr/include is compared too, but only where it exists.
  for (const std::string& dir : {made.path(), std::string("/usr/include")}) {
    if (!fs::is_directory(dir)) continue;
    for (bool all : {false, true}) {
      SCOPED_TRACE(dir + (all ? " -a" : ""));
      const std::string want = treeOutput(dir, all);
      ASSERT_FALSE(want.empty());
      const std::string got = drawAscii(dir, all);
      // This finds the length of the common prefix. A failure then shows 400 bytes around the
      // first differing byte instead of two whole trees.
      size_t same = 0;
      while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
      EXPECT_EQ(same, want.size())
          << "differs near: " << got.substr(same > 200 ? same - 200 : 0, 400);
      // The prefix check alone would pass if got were longer than want, so the sizes are compared
      // as well.
      EXPECT_EQ(got.size(), want.size());
    }
  }
}

}  // namespace
}  // namespace nimbrel::tools
