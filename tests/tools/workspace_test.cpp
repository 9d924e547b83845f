#include "tools/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace nimbrel::tools {
namespace {

namespace fs = std::filesystem;
using nimbrel::testing::ScopedChdir;
using nimbrel::testing::TempDir;

std::optional<std::string> realOf(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

void link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// A workspace "ws" in a temporary directory, beside an "outside" directory
// and a sibling "wsx" whose name merely shares a prefix with the root, with
// links of every kind inside:
//
//   a/f.txt  b/  d/inner/           plain entries
//   lin     -> d/inner              relative, inside
//   labs    -> <R>/d                absolute, inside
//   d/lx    -> ../a                 inside a directory reached through links
//   d/lesc  -> ../../outside        escapes from below
//   lout    -> ../outside           escapes
//   lpre    -> ../wsx               a sibling sharing the root's prefix
//   lroot   -> /                    the file-system root
//   lparent -> ..                   the root's parent
//   lchain1 -> lchain2 -> d         a chain ending inside
//   lcout1  -> lcout2 -> <outside>  a chain ending outside (absolute)
//   lself   -> .                    the root itself
//   lf      -> a/f.txt              a file
//   dangling -> nowhere, lloop1 <-> lloop2
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *realOf(tmp_.path());
    root_ = base_ + "/ws";
    outside_ = base_ + "/outside";
    fs::create_directories(root_ + "/a");
    fs::create_directories(root_ + "/b");
    fs::create_directories(root_ + "/d/inner");
    fs::create_directories(outside_);
    fs::create_directories(base_ + "/wsx");
    tmp_.Write("ws/a/f.txt", "f");
    tmp_.Write("outside/secret", "s");
    link("d/inner", root_ + "/lin");
    link(root_ + "/d", root_ + "/labs");
    link("../a", root_ + "/d/lx");
    link("../../outside", root_ + "/d/lesc");
    link("../outside", root_ + "/lout");
    link("../wsx", root_ + "/lpre");
    link("/", root_ + "/lroot");
    link("..", root_ + "/lparent");
    link("lchain2", root_ + "/lchain1");
    link("d", root_ + "/lchain2");
    link("lcout2", root_ + "/lcout1");
    link(outside_, root_ + "/lcout2");
    link(".", root_ + "/lself");
    link("a/f.txt", root_ + "/lf");
    link("nowhere", root_ + "/dangling");
    link("lloop2", root_ + "/lloop1");
    link("lloop1", root_ + "/lloop2");
    link("ws", base_ + "/wslink");
    ws_ = *Workspace::New(root_);
  }

  std::string q(const std::string& rel) const { return "\"" + root_ + "/" + rel + "\""; }

  // The checks every successful resolution must pass, whatever the input:
  // the result is absolute and clean, lies inside the real root, its existing
  // part holds no link, and where the whole input can be resolved by the
  // kernel the two agree.
  void CheckOracle(const Workspace& ws, const std::string& input) {
    SCOPED_TRACE("input " + ::testing::PrintToString(input));
    Result<std::string> got = ws.Resolve(input);
    if (!got) return;
    const std::string& p = *got;
    ASSERT_FALSE(p.empty());
    ASSERT_EQ(p.front(), '/');
    EXPECT_EQ(fs::path(p).lexically_normal().string(), p);
    EXPECT_TRUE(p == root_ || p.starts_with(root_ + "/")) << p;
    // The deepest existing ancestor is link-free and inside.
    fs::path existing(p);
    while (!realOf(existing.string())) existing = existing.parent_path();
    EXPECT_EQ(*realOf(existing.string()), existing.string()) << p;
    const std::string physical = *realOf(existing.string());
    EXPECT_TRUE(physical == root_ || physical.starts_with(root_ + "/")) << physical;
    if (auto kernel = realOf(ws.Root() + "/" + input)) {
      EXPECT_EQ(*kernel, p);
    }
  }

  TempDir tmp_;
  std::string base_, root_, outside_;
  std::shared_ptr<Workspace> ws_;
};

TEST_F(WorkspaceTest, NewMakesTheRootAbsoluteAndClean) {
  {
    ScopedChdir in(base_);
    Result<std::shared_ptr<Workspace>> ws = Workspace::New("./ws/../ws//");
    ASSERT_TRUE(ws) << ws.error().Message();
    EXPECT_EQ((*ws)->Root(), root_);
    // Links in the root are kept as given.
    ws = Workspace::New("wslink");
    ASSERT_TRUE(ws) << ws.error().Message();
    EXPECT_EQ((*ws)->Root(), base_ + "/wslink");
  }
  Result<std::shared_ptr<Workspace>> missing = Workspace::New(base_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "stat " + base_ + "/nope: no such file or directory");
  Result<std::shared_ptr<Workspace>> file = Workspace::New(root_ + "/a/f.txt/");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "workspace root is not a directory: " + root_ + "/a/f.txt");
}

TEST_F(WorkspaceTest, ResolveCases) {
  struct Case {
    std::string in;
    std::string ok;   // expected path relative to the root ("" is the root)
    std::string err;  // expected error instead, when not empty
  };
  const std::string esc = "path escapes workspace: ";
  const Case kCases[] = {
      {"", "", ""},
      {".", "", ""},
      {"./a//b/", "a/b", ""},
      {"a/../b", "b", ""},
      {"x/../b", "b", ""},
      {"new/deeper/file.txt", "new/deeper/file.txt", ""},
      {"a/f.txt/..", "a", ""},
      {"a\\..\\..\\x", "a\\..\\..\\x", ""},  // a backslash is an ordinary character
      {"..", "", esc + "\"..\""},
      {"../x", "", esc + "\"../x\""},
      {"a/../../x", "", esc + "\"a/../../x\""},
      {"x/../../ws/a", "", esc + "\"x/../../ws/a\""},
      {"/etc/passwd", "", esc + "\"/etc/passwd\""},
      {root_ + "/a", "", esc + "\"" + root_ + "/a\""},
      // Links that stay inside are replaced by their targets.
      {"lin/f", "d/inner/f", ""},
      {"lin/..", "d", ""},  // the target's parent, not the root
      {"lin/../../a", "a", ""},
      {"lin/../../..", "", esc + "\"lin/../../..\""},
      {"labs/x", "d/x", ""},
      {"labs/lx/f.txt", "a/f.txt", ""},
      {"lchain1/inner", "d/inner", ""},
      {"lself/lself/a", "a", ""},
      {"lf", "a/f.txt", ""},
      {"lf/x", "a/f.txt/x", ""},
      // Links that lead out are refused wherever they appear.
      {"lout", "", "symlink " + q("lout") + " -> \"../outside\" escapes workspace"},
      {"lout/secret", "", "symlink " + q("lout") + " -> \"../outside\" escapes workspace"},
      {"a/../lout/../ws/a", "", "symlink " + q("lout") + " -> \"../outside\" escapes workspace"},
      {"lpre", "", "symlink " + q("lpre") + " -> \"../wsx\" escapes workspace"},
      {"lroot", "", "symlink " + q("lroot") + " -> \"/\" escapes workspace"},
      {"lroot/etc/passwd", "", "symlink " + q("lroot") + " -> \"/\" escapes workspace"},
      {"lparent/ws/a", "", "symlink " + q("lparent") + " -> \"..\" escapes workspace"},
      {"lcout1/secret", "", "symlink " + q("lcout1") + " -> \"lcout2\" escapes workspace"},
      {"lin/../lesc", "", "symlink " + q("d/lesc") + " -> \"../../outside\" escapes workspace"},
      {"labs/lesc/x", "", "symlink " + q("d/lesc") + " -> \"../../outside\" escapes workspace"},
      // Links without a reachable target.
      {"dangling", "", "symlink " + q("dangling") + " -> \"nowhere\": target not found"},
      {"dangling/new.txt", "", "symlink " + q("dangling") + " -> \"nowhere\": target not found"},
      {"lloop1", "", "symlink " + q("lloop1") + " -> \"lloop2\": target not found"},
      {std::string("lroot\0x", 7), "", "path contains a NUL byte: \"lroot\\x00x\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("input " + ::testing::PrintToString(c.in));
    Result<std::string> got = ws_->Resolve(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.ok.empty() ? root_ : root_ + "/" + c.ok);
    CheckOracle(*ws_, c.in);
  }
}

// Every combination of the awkward names up to three deep, and a fixed
// sample of longer ones, from the root as given and through a link to it:
// nothing resolves outside.
TEST_F(WorkspaceTest, NoInputResolvesOutside) {
  const std::vector<std::string> parts = {
      "",     ".",    "..",    "a",       "d",       "inner",  "lin",      "labs",
      "lout", "lpre", "lroot", "lparent", "lchain1", "lcout1", "dangling", "lself",
      "lf",   "lx",   "lesc",  "x",       "f.txt",   "ws",     "outside",  "lloop1"};
  std::vector<std::string> inputs;
  for (const auto& p1 : parts) {
    inputs.push_back(p1);
    for (const auto& p2 : parts) {
      inputs.push_back(p1 + "/" + p2);
      for (const auto& p3 : parts) inputs.push_back(p1 + "/" + p2 + "/" + p3);
    }
  }
  std::mt19937 rng(12345);
  for (int k = 0; k < 2000; ++k) {
    std::string in;
    const int len = 4 + static_cast<int>(rng() % 4);
    for (int i = 0; i < len; ++i) in += (i ? "/" : "") + parts[rng() % parts.size()];
    inputs.push_back(in);
  }
  Result<std::shared_ptr<Workspace>> viaLink = Workspace::New(base_ + "/wslink");
  ASSERT_TRUE(viaLink);
  int resolved = 0;
  for (const std::string& in : inputs) {
    CheckOracle(*ws_, in);
    CheckOracle(**viaLink, in);
    if (ws_->Resolve(in)) ++resolved;
  }
  // The sweep is only meaningful when both outcomes occur often.
  EXPECT_GT(resolved, 1000);
  EXPECT_LT(resolved, static_cast<int>(inputs.size()) - 1000);
}

TEST_F(WorkspaceTest, WorkspaceReachedThroughALink) {
  Result<std::shared_ptr<Workspace>> made = Workspace::New(base_ + "/wslink");
  ASSERT_TRUE(made);
  const Workspace& ws = **made;
  Result<std::string> got = ws.Resolve("lin/new.txt");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, root_ + "/d/inner/new.txt");
  // Its own files never show as "../" paths, whichever form of the root.
  EXPECT_EQ(ws.Rel(*got), "d/inner/new.txt");
  EXPECT_EQ(ws.Rel(base_ + "/wslink/a"), "a");
  EXPECT_EQ(ws.Rel(root_), ".");
  EXPECT_EQ(ws.Rel(base_ + "/wslink"), ".");
  Result<std::string> out = ws.Resolve("lout");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "symlink " + q("lout") + " -> \"../outside\" escapes workspace");
}

TEST(WorkspaceRel, RelativeForms) {
  Workspace ws("/w/proj");  // need not exist: Rel is lexical here
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"/w/proj", "."},
      {"/w/proj/", "."},
      {"/w/proj/docs/readme.md", "docs/readme.md"},
      {"/w/proj/a/../b", "b"},
      {"/w/project", "../project"},  // a shared prefix is not enough
      {"/etc/passwd", "../../etc/passwd"},
      {"/", "../.."},
      {"relative/path", "relative/path"},  // no relative form: unchanged
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ws.Rel(c.in), c.want);
  }
}

// Below a directory that cannot be entered nothing can be inspected, so names
// there are accepted as not existing yet and returned unresolved, and a ".."
// steps back out of them by name.
TEST_F(WorkspaceTest, DirectoryWithoutSearchPermission) {
  fs::create_directories(root_ + "/noperm");
  link("/", root_ + "/noperm/lroot");
  ASSERT_EQ(::chmod((root_ + "/noperm").c_str(), 0600), 0);
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"noperm/secret", "noperm/secret"},
      {"noperm/lroot/etc", "noperm/lroot/etc"},
      {"noperm/lroot/..", "noperm"},
      {"noperm/x/../../a", "a"},
  };
  auto check = [&](std::vector<std::string>* failures) {
    for (const Case& c : kCases) {
      Result<std::string> got = ws_->Resolve(c.in);
      const std::string want = root_ + "/" + c.want;
      if (!got || *got != want) {
        failures->push_back(c.in + ": got " + (got ? *got : got.error().Message()));
      }
    }
  };
  // Permission bits do not stop root: the rows run as "nobody" then.
  // Everything up to the workspace must be searchable.
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  const nimbrel::testing::ChildResult res = nimbrel::testing::RunUnprivileged([&] {
    std::vector<std::string> failures;
    check(&failures);
    std::string report;
    for (const auto& f : failures) report += f + "\n";
    return report;
  });
  ASSERT_TRUE(res.ran);
  EXPECT_EQ(res.report, "");
}

}  // namespace
}  // namespace nimbrel::tools
