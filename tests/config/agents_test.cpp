/*
 * Checks how instruction files are gathered from a workspace's .nimbrel directory. findMdRefs
 * picks @name.md references out of text, and relPathForWarn shortens paths for warnings.
 * LoadAgents starts at .nimbrel/AGENTS.md, follows references depth first, and returns the texts
 * in visiting order together with cycle warnings. The Instructions fixture writes files into a
 * TempDir, and its load() turns any error into a failed expectation plus an empty result. The
 * remaining cases pin down what must never be read or created: paths leaving the directory,
 * symlinks, FIFOs, missing roots, and a workspace without write permission, the last checked in an
 * unprivileged child.
 */
#include "config/agents.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fifo_trap.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace nimbrel::config {
namespace {

namespace fs = std::filesystem;
using nimbrel::testing::ScopedChdir;
using nimbrel::testing::TempDir;
using Texts = std::vector<std::string>;

TEST(FindMdRefs, Syntax) {
  struct Case {
    const char* text;
    Texts want;
  };
  const Case kCases[] = {
      {"see @style.md for details", {"style"}},
      {"ends a sentence with @style.md.", {}},
      {"@a.md, @b.md) and (@c.md)", {"a", "b", "c"}},
      {"@README.MD and @x.Md are not references", {}},
      {"@.md", {""}},
      {"@md and @.m and @", {}},
      {"@docs/api.md @../up.md @.nimbrel/x.md", {"docs/api", "../up", ".nimbrel/x"}},
      {"@a-b_c+d.e.md", {"a-b_c+d.e"}},
      {"twice @a.md @a.md", {"a", "a"}},
      {"mail me@host.md", {"host"}},
      {"@@x.md", {"x"}},
      {"@a.md@b.md", {"a", "b"}},
      {"@x.md\xC3\xA9 and @\xC3\xA9.md", {"x"}},
      {"@a.mdx", {}},
      {"`@code.md` in code", {"code"}},
      {"", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Texts raws;
    // Only the raw member of each MdRef is compared here.
    for (const MdRef& r : findMdRefs(c.text)) raws.push_back(r.raw);
    EXPECT_EQ(raws, c.want);
  }
}

// The result keeps what follows the last .nimbrel component, so a nested .nimbrel keeps only the
// innermost tail. A path with no such component comes back unchanged.
TEST(RelPathForWarn, KeepsWhatFollowsTheLastNimbrelDirectory) {
  EXPECT_EQ(relPathForWarn("/w/.nimbrel/AGENTS.md"), "AGENTS.md");
  EXPECT_EQ(relPathForWarn("/w/.nimbrel/docs/a.md"), "docs/a.md");
  EXPECT_EQ(relPathForWarn("/w/.nimbrel/x/.nimbrel/b.md"), "b.md");
  EXPECT_EQ(relPathForWarn("/w/other.md"), "/w/other.md");
}

// A workspace with instruction files written into its .nimbrel directory.
class Instructions : public ::testing::Test {
 protected:
  void file(const std::string& rel, const std::string& text) const {
    ws_.Write(".nimbrel/" + rel, text);
  }
  // On error this records a failure with the error's message but still returns an empty
  // AgentsResult, so the expectations that follow report against empty contents instead of
  // dereferencing a failed result.
  AgentsResult load() const {
    auto r = LoadAgents(ws_.path());
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : AgentsResult{};
  }

  TempDir ws_;
};

// The process first moves into an unrelated directory, so a loader that resolved .nimbrel against
// the working directory would create it there and fail the last check. The first load returns one
// empty text, which is the zero-byte file it just made.
TEST_F(Instructions, FirstRunCreatesAnEmptyFileUnderTheRootNotTheWorkingDirectory) {
  TempDir elsewhere;
  ScopedChdir cd(elsewhere.path());
  auto r = load();
  EXPECT_EQ(r.contents, Texts{""});
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(fs::is_regular_file(ws_ / ".nimbrel/AGENTS.md"));
  EXPECT_EQ(fs::file_size(ws_ / ".nimbrel/AGENTS.md"), 0u);
  EXPECT_FALSE(fs::exists(elsewhere / ".nimbrel"));
  // The second run reads what the first created.
  file("AGENTS.md", "be brief");
  EXPECT_EQ(load().contents, Texts{"be brief"});
}

// Depth first: style.md is expanded, including docs/deep.md, before docs/api.md. The later
// "@.nimbrel/style.md" and "@style.md" name a file already loaded and are dropped without a
// warning. api.md's "@../style.md" resolves against docs/, reaches style.md again and is also
// dropped. That gives four texts and no warnings.
TEST_F(Instructions, LoadsReferencesDepthFirstEachOnce) {
  file("AGENTS.md", "rules: @style.md and @docs/api.md, again @.nimbrel/style.md @style.md");
  file("style.md", "style text @docs/deep.md");
  file("docs/api.md", "api text @../style.md");
  file("docs/deep.md", "deep text");
  auto r = load();
  EXPECT_EQ(r.contents,
            (Texts{"rules: @style.md and @docs/api.md, again @.nimbrel/style.md @style.md",
                   "style text @docs/deep.md", "deep text", "api text @../style.md"}));
  EXPECT_TRUE(r.warnings.empty());
}

// A reference back to a file that is still being expanded warns once per occurrence, naming the
// target in relPathForWarn form. In the a/b case the texts are AGENTS.md, a.md and b.md, and both
// of b.md's references point up its own path, hence two warnings. The diamond reaches c.md twice
// through different branches, loads it once and warns about nothing.
TEST_F(Instructions, CyclesWarnOncePerOccurrence) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    size_t texts;
    Texts warnings;
  };
  const Case kCases[] = {
      {"self reference", {{"AGENTS.md", "@AGENTS.md"}}, 1, {"circular reference: AGENTS.md"}},
      {"self through the full path",
       {{"AGENTS.md", "@.nimbrel/AGENTS.md @AGENTS.md"}},
       1,
       {"circular reference: AGENTS.md", "circular reference: AGENTS.md"}},
      {"a and b reference each other",
       {{"AGENTS.md", "@a.md"}, {"a.md", "@b.md"}, {"b.md", "@a.md @AGENTS.md"}},
       3,
       {"circular reference: a.md", "circular reference: AGENTS.md"}},
      {"diamond is no cycle",
       {{"AGENTS.md", "@a.md @b.md"}, {"a.md", "@c.md"}, {"b.md", "@c.md"}, {"c.md", "c"}},
       4,
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    // Each case gets its own TempDir, because the fixture's ws_ would carry files from one case
    // into the next.
    for (const auto& [rel, text] : c.files) ws.Write(".nimbrel/" + rel, text);
    auto r = LoadAgents(ws.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->contents.size(), c.texts);
    EXPECT_EQ(r->warnings, c.warnings);
  }
}

// Five references: a missing file, a relative path climbing out to another temp directory, a
// symlink inside .nimbrel leading outside, a path out of .nimbrel to a workspace-level symlink
// leading outside, and an ordinary file. Only AGENTS.md and ok.md load, no warning is raised, and
// no text may contain the outside file's content.
TEST_F(Instructions, MissingAndEscapingReferencesAreSkippedSilently) {
  TempDir outside;
  outside.Write("secret.md", "SECRET");
  fs::create_symlink(outside / "secret.md", ws_ / "link-target.md");
  file("AGENTS.md", "@missing.md @../../" + fs::path(outside.path()).filename().string() +
                        "/secret.md @link.md @../link-target.md @ok.md");
  // This link is created after the first file() call, which is what made .nimbrel exist.
  fs::create_symlink(outside / "secret.md", ws_ / ".nimbrel/link.md");
  file("ok.md", "ok");
  auto r = load();
  ASSERT_EQ(r.contents.size(), 2u);
  EXPECT_EQ(r.contents[1], "ok");
  EXPECT_TRUE(r.warnings.empty());
  for (const auto& t : r.contents) EXPECT_EQ(t.find("SECRET"), std::string::npos);
}

TEST_F(Instructions, FifosAreNeverRead) {
  // A reference to a FIFO is skipped like any other file that cannot be
  // included; an instructions file that is a FIFO is not read either.
  file("AGENTS.md", "@pipe.md @ok.md");
  file("ok.md", "ok");
  {
    // The FIFO lives only inside this block, so it is gone before AGENTS.md itself is replaced by
    // one.
    nimbrel::testing::FifoTrap fifo(ws_.path() + "/.nimbrel/pipe.md");
    EXPECT_EQ(load().contents, (Texts{"@pipe.md @ok.md", "ok"}));
  }
  // An AGENTS.md that is a FIFO is an error that gives its full path, not an empty result.
  fs::remove(ws_ / ".nimbrel/AGENTS.md");
  nimbrel::testing::FifoTrap fifo(ws_.path() + "/.nimbrel/AGENTS.md");
  auto r = LoadAgents(ws_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not a regular file: " + ws_.path() + "/.nimbrel/AGENTS.md");
}

// An AGENTS.md symlinked to a file outside is read as nothing: the result is one empty text, never
// the outside content.
TEST_F(Instructions, AnInstructionsFileLinkedOutsideIsNotRead) {
  TempDir outside;
  outside.Write("agents.md", "SECRET");
  fs::create_directories(ws_ / ".nimbrel");
  fs::create_symlink(outside / "agents.md", ws_ / ".nimbrel/AGENTS.md");
  EXPECT_EQ(load().contents, Texts{""});
}

// The first load must not create AGENTS.md through the linked .nimbrel, so the outside directory
// stays empty. Once the outside directory does hold an AGENTS.md, it is still not read.
TEST_F(Instructions, AnInstructionsDirectoryLinkedOutsideIsLeftAlone) {
  TempDir outside;
  fs::create_directory_symlink(outside.path(), ws_ / ".nimbrel");
  auto r = load();
  EXPECT_EQ(r.contents, Texts{""});
  EXPECT_TRUE(fs::is_empty(outside.path()));
  outside.Write("AGENTS.md", "SECRET");
  EXPECT_EQ(load().contents, Texts{""});
}

// The loader must not create the file that a dangling AGENTS.md link points at. It returns one
// empty text without a warning.
TEST_F(Instructions, ADanglingLinkIsNotWrittenThrough) {
  TempDir outside;
  fs::create_directories(ws_ / ".nimbrel");
  fs::create_symlink(outside / "planted.md", ws_ / ".nimbrel/AGENTS.md");
  auto r = load();
  EXPECT_EQ(r.contents, Texts{""});
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_FALSE(fs::exists(outside / "planted.md"));
}

// A root that does not exist, or is a regular file, yields success with one empty text, and
// nothing is created.
TEST_F(Instructions, AMissingOrNonDirectoryRootCreatesNothing) {
  auto r = LoadAgents(ws_ / "absent");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contents, Texts{""});
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_FALSE(fs::exists(ws_ / "absent"));

  ws_.Write("plain-file", "x");
  r = LoadAgents(ws_ / "plain-file");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contents, Texts{""});
}

// A directory in place of AGENTS.md and a file in place of .nimbrel both fail. Only the system
// message fragment is checked, not the whole text.
TEST_F(Instructions, UnreadableInstructionsFileIsAnError) {
  fs::create_directories(ws_ / ".nimbrel/AGENTS.md");
  auto r = LoadAgents(ws_.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("is a directory"), std::string::npos) << r.error().Message();

  TempDir other;
  other.Write(".nimbrel", "a file where the directory belongs");
  r = LoadAgents(other.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("not a directory"), std::string::npos) << r.error().Message();
}

// With ScopedChdir into the workspace, "." must act as the root, and sub/x.md is found relative to
// .nimbrel.
TEST_F(Instructions, RelativeRootIsResolvedAgainstTheWorkingDirectory) {
  file("AGENTS.md", "top @sub/x.md");
  file("sub/x.md", "x");
  ScopedChdir cd(ws_.path());
  auto r = LoadAgents(".");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contents, (Texts{"top @sub/x.md", "x"}));
}

// 500 files each name the next one. f499 names f500, which does not exist and is skipped. The
// contents are AGENTS.md plus f0 to f499, 501 texts, the last being "499 @f500.md".
TEST_F(Instructions, ALongChainLoadsInOrder) {
  constexpr int kDepth = 500;
  file("AGENTS.md", "@f0.md");
  for (int i = 0; i < kDepth; ++i) {
    file(fmt::format("f{}.md", i), fmt::format("{} @f{}.md", i, i + 1));
  }
  auto r = load();
  ASSERT_EQ(r.contents.size(), static_cast<size_t>(kDepth + 1));
  EXPECT_EQ(r.contents[kDepth], fmt::format("{} @f{}.md", kDepth - 1, kDepth));
}

// A workspace the user may read but not write (a checkout owned by someone
// else, a read-only mount) still starts: its instructions are read when
// present and nothing is created. The loads run where permission bits bind
// (as "nobody" when the tests run as root).
TEST(ReadOnlyWorkspace, InstructionsAreReadAndNothingIsCreated) {
  TempDir bare;
  TempDir withFiles;
  withFiles.Write(".nimbrel/AGENTS.md", "rules @more.md");
  withFiles.Write(".nimbrel/more.md", "more");
  TempDir emptyDir;
  fs::create_directories(emptyDir / ".nimbrel");
  // bare has no .nimbrel, emptyDir has an empty one, and withFiles has two files. Each gets mode
  // 0555 so the child may enter and read but not create anything.
  for (const TempDir* d : {&bare, &withFiles, &emptyDir}) {
    nimbrel::testing::OpenPathForOthers(d->path());
    if (fs::exists(*d / ".nimbrel")) fs::permissions(*d / ".nimbrel", fs::perms(0555));
    fs::permissions(d->path(), fs::perms(0555));
  }
  // The lambda runs in the child. Its report gives each workspace's texts in brackets, or its
  // error, with ';' after each workspace.
  const auto res = nimbrel::testing::RunUnprivileged([&] {
    std::string report;
    for (const TempDir* d : {&bare, &withFiles, &emptyDir}) {
      auto r = LoadAgents(d->path());
      if (!r) {
        report += "error: " + r.error().Message() + ";";
        continue;
      }
      for (const std::string& t : r->contents) report += "[" + t + "]";
      report += ";";
    }
    return report;
  });
  // Write permission is given back before any assertion can end the test early.
  for (const TempDir* d : {&bare, &withFiles, &emptyDir})
    fs::permissions(d->path(), fs::perms(0755));
  ASSERT_TRUE(res.ran);
  // bare and emptyDir each give one empty text without creating anything, and withFiles gives both
  // of its texts.
  EXPECT_EQ(res.report, "[];[rules @more.md][more];[];");
  EXPECT_FALSE(fs::exists(bare / ".nimbrel"));
  EXPECT_FALSE(fs::exists(emptyDir / ".nimbrel/AGENTS.md"));
}

}  // namespace
}  // namespace nimbrel::config
