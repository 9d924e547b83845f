/*
 * Tests how @name.md references in a prompt are expanded. findMdRefs picks the tokens out of the
 * text. refRelPath and ResolveUnder turn a token into a path that must stay inside the workspace.
 * extractMarkdown replaces each readable reference with a framed copy of the file, and the
 * included files are expanded in turn. The fixture builds a workspace with a .nimbrel notes folder
 * under a temporary directory and writes notes there before each expansion, while MdRefLoader is
 * tested directly for the messages that say why a file was left out.
 */
#include "agent/md_concat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs_path.h"
#include "config/agents.h"
#include "support/fifo_trap.h"
#include "support/temp_dir.h"

namespace nimbrel::agent {
namespace {

using nimbrel::testing::TempDir;

using config::findMdRefs;
using config::MdRef;

}  // namespace
}  // namespace nimbrel::agent

namespace nimbrel::config {
// Lives in MdRef's own namespace so gtest finds it by argument-dependent lookup and prints a
// failing ref as {anchor, raw, pos} instead of raw bytes.
void PrintTo(const MdRef& r, std::ostream* os) {
  *os << "{" << r.anchor << ", " << r.raw << ", " << r.pos << "}";
}
}  // namespace nimbrel::config

namespace nimbrel::agent {
namespace {

TEST(FindMdRefs, TokenRule) {
  struct Case {
    std::string text;
    std::vector<MdRef> want;
  };
  // A comma may follow a token but a dot may not, .md must be lower case, and non-ASCII letters
  // end the match. "@.md" is still a ref with an empty raw, while "@md" without the dot is not.
  const Case kCases[] = {
      {"see @notes.md and more", {{"@notes.md", "notes", 4}}},
      {"@notes.md, then more", {{"@notes.md", "notes", 0}}},
      {"read @notes.md.", {}},
      {"@NOTES.MD", {}},
      {"@docs/api.md", {{"@docs/api.md", "docs/api", 0}}},
      {"@.md", {{"@.md", "", 0}}},
      {"@md", {}},
      {"mail me@home.md now", {{"@home.md", "home", 7}}},
      {"@@a.md", {{"@a.md", "a", 1}}},
      {"@a.md@b.md", {{"@a.md", "a", 0}, {"@b.md", "b", 5}}},
      {"@a+b_c-d.md", {{"@a+b_c-d.md", "a+b_c-d", 0}}},
      {"@a.md.bak and @a.md", {{"@a.md", "a", 14}}},
      {"@x.md @x.md", {{"@x.md", "x", 0}, {"@x.md", "x", 6}}},
      {"@caf\xc3\xa9.md", {}},
      {"trailing @", {}},
      {"", {}},
  };
  for (const Case& c : kCases) {
    // Labels a failure with its input text, since the whole table runs inside one test.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(findMdRefs(c.text), c.want);
  }
}

// A workspace in a temporary directory with a .nimbrel folder of notes.
class PromptRefs : public ::testing::Test {
 protected:
  // The notes folder is created before Workspace::New sees the root. realRoot keeps RealPath of
  // the root, and the resolution test builds its expected paths from it.
  PromptRefs() {
    std::filesystem::create_directories(dir / "proj/.nimbrel");
    ws = *tools::Workspace::New(dir / "proj");
    realRoot = RealPath(ws->Root());
  }

  // Paths are relative to proj/.nimbrel, so note("docs/api.md", ...) lands where the reference
  // @docs/api.md resolves.
  void note(const std::string& rel, const std::string& content) {
    dir.Write("proj/.nimbrel/" + rel, content);
  }
  // Each call expands the prompt from scratch against the fixture's workspace.
  std::string expand(const std::string& prompt) { return extractMarkdown(prompt, *ws); }

  TempDir dir;
  std::shared_ptr<tools::Workspace> ws;
  std::string realRoot;
};

// refRelPath and ResolveUnder together put a raw name under .nimbrel with .md added, unless the
// name already starts with .nimbrel/. "../README" climbs to the root's README.md. A leading slash
// stays inside the notes folder ("/abs" gives .nimbrel/abs.md), and "./a//b" collapses to a/b. Two
// or more levels of .. leave the root and must fail.
TEST_F(PromptRefs, ResolveLooksInTheNotesFolderAndStaysInTheWorkspace) {
  struct Case {
    std::string raw;
    std::string want;  // relative to the root; empty: an error
  };
  const Case kCases[] = {
      {"notes", ".nimbrel/notes.md"},
      {"docs/api", ".nimbrel/docs/api.md"},
      {".nimbrel/notes", ".nimbrel/notes.md"},
      {"../README", "README.md"},
      {"/abs", ".nimbrel/abs.md"},
      {"./a//b", ".nimbrel/a/b.md"},
      {"../../outside", ""},
      {"../../../../etc/passwd", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    Result<std::string> got = ResolveUnder(realRoot, config::refRelPath(c.raw));
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, realRoot + "/" + c.want);
    }
  }
}

// These inputs come back byte for byte: no @ token, an ill-formed byte, a wrong extension, and a
// ref followed by a dot.
TEST_F(PromptRefs, PromptWithoutReferencesIsUnchanged) {
  for (std::string p : {"plain text", "", "an @ sign", "bad \xff bytes @x.txt", "@notes.md."}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(expand(p), p);
  }
}

// A frame is "\n--- @anchor ---\n", the content and "\n", and it replaces only the anchor. For
// example, "see " plus the frame plus " please". A file that already ends in a newline keeps it,
// so "API\n" leaves a blank line before the end.
TEST_F(PromptRefs, ReferenceIsReplacedByItsFrame) {
  note("notes.md", "N");
  EXPECT_EQ(expand("see @notes.md please"), "see \n--- @notes.md ---\nN\n please");
  note("docs/api.md", "API\n");
  EXPECT_EQ(expand("@docs/api.md"), "\n--- @docs/api.md ---\nAPI\n\n");
}

TEST_F(PromptRefs, SameReferenceTwiceExpandsTheFirstOnly) {
  note("notes.md", "N");
  EXPECT_EQ(expand("@notes.md and @notes.md"), "\n--- @notes.md ---\nN\n and @notes.md");
  // The same file under a second spelling counts as already included.
  EXPECT_EQ(expand("@notes.md @.nimbrel/notes.md"), "\n--- @notes.md ---\nN\n @.nimbrel/notes.md");
}

// c.md is framed inside a.md's frame, and the later @c.md in b.md stays as text. This shows that
// one set of included files is shared across the whole prompt, nested levels included.
TEST_F(PromptRefs, SharedNoteIsInsertedOnceInsideTheFirstFrame) {
  note("a.md", "A @c.md");
  note("b.md", "B @c.md");
  note("c.md", "C");
  EXPECT_EQ(expand("@a.md @b.md"),
            "\n--- @a.md ---\nA \n--- @c.md ---\nC\n\n \n--- @b.md ---\nB @c.md\n");
}

// A reference back to a file still being expanded stays as typed. A line "circular reference: "
// plus the name relative to .nimbrel is added after a newline. For a to b to a, that line follows
// b's frame, at the end of a's content, not inside b's frame.
TEST_F(PromptRefs, CyclesLeaveTheReferenceAndAWarning) {
  note("self.md", "S @self.md");
  EXPECT_EQ(expand("@self.md"), "\n--- @self.md ---\nS @self.md\ncircular reference: self.md\n\n");

  note("a.md", "A @b.md");
  note("b.md", "B @a.md");
  EXPECT_EQ(expand("x @a.md"),
            "x \n--- @a.md ---\nA \n--- @b.md ---\nB @a.md\n\ncircular reference: a.md\n\n");
}

// A missing note, a path leaving the workspace, a symlink in the notes folder pointing outside,
// and a directory named like a note all stay as typed. "@../README.md" still resolves inside the
// workspace and is framed.
TEST_F(PromptRefs, UnreadableOrEscapingReferencesStayAsTyped) {
  dir.Write("proj/README.md", "R");
  dir.Write("outside.md", "secret");
  std::filesystem::create_symlink(dir / "outside.md", dir / "proj/.nimbrel/link.md");
  std::filesystem::create_directories(dir / "proj/.nimbrel/dir.md");
  for (std::string p : {"@missing.md", "@../../outside.md", "@link.md", "@dir.md"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(expand(p), p);
  }
  EXPECT_EQ(expand("@../README.md"), "\n--- @../README.md ---\nR\n");
}

// At the top level an empty file leaves the reference typed. Inside another file it still gets a
// frame, with nothing between the header line and the closing newline.
TEST_F(PromptRefs, EmptyNoteStaysTypedInThePromptButFramesInsideAFile) {
  note("empty.md", "");
  note("outer.md", "O @empty.md");
  EXPECT_EQ(expand("@empty.md"), "@empty.md");
  EXPECT_EQ(expand("@outer.md"), "\n--- @outer.md ---\nO \n--- @empty.md ---\n\n\n");
}

// Only tokens that findMdRefs accepts are replaced, so the "@a.md" prefix of "@a.md.bak" is never
// framed, in the prompt or inside a note.
TEST_F(PromptRefs, AnchorInsideALongerNameIsNotReplaced) {
  note("a.md", "A");
  EXPECT_EQ(expand("@a.md.bak and @a.md"), "@a.md.bak and \n--- @a.md ---\nA\n");
  note("outer.md", "keep @a.md.bak, use @a.md");
  EXPECT_EQ(expand("@outer.md"), "\n--- @outer.md ---\nkeep @a.md.bak, use \n--- @a.md ---\nA\n\n");
}

TEST_F(PromptRefs, FileChangesAreReadAgainForTheNextPrompt) {
  note("notes.md", "v1");
  EXPECT_EQ(expand("@notes.md"), "\n--- @notes.md ---\nv1\n");
  note("notes.md", "v2");
  EXPECT_EQ(expand("@notes.md"), "\n--- @notes.md ---\nv2\n");
}

// A named pipe at pipe.md is left as typed, both in the prompt and inside a.md. The test can only
// reach its checks if expansion did not block on the pipe.
TEST_F(PromptRefs, AFifoIsLeftAsTypedInsteadOfHanging) {
  nimbrel::testing::FifoTrap fifo(dir.path() + "/proj/.nimbrel/pipe.md");
  note("a.md", "A @pipe.md");
  EXPECT_EQ(expand("@pipe.md"), "@pipe.md");
  EXPECT_EQ(expand("@a.md"), "\n--- @a.md ---\nA @pipe.md\n");
}

// Loading the same path twice gives "already included: " with the absolute path. A missing file
// gives "read " with the absolute path and then the reason. Neither failure is recorded in
// Warnings().
TEST_F(PromptRefs, LoadReportsWhyAFileWasNotIncluded) {
  note("a.md", "A");
  const std::string abs = realRoot + "/.nimbrel/a.md";
  config::MdRefLoader loader(realRoot, true);
  ASSERT_TRUE(loader.Load(".nimbrel/a.md"));
  Result<std::string> again = loader.Load(".nimbrel/a.md");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "already included: " + abs);
  Result<std::string> missing = loader.Load(".nimbrel/none.md");
  ASSERT_FALSE(missing);
  // rfind with position 0 can only match at the start, so this is a prefix test that leaves the
  // system's reason free.
  EXPECT_EQ(missing.error().Message().rfind("read " + realRoot + "/.nimbrel/none.md: ", 0), 0u);
  EXPECT_TRUE(loader.Warnings().empty());
}

}  // namespace
}  // namespace nimbrel::agent
