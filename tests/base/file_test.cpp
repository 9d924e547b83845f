/*
 * Tests the file helpers: atomic replacement of files, reads whole or up to a byte limit,
 * recursive directory creation, sorted directory listings, and lexical path cleaning, joining and
 * relating. Each test works inside its own testing::TempDir, builds its fixtures through that
 * directory's Write, and then checks the result with stat, std::filesystem or the helpers
 * themselves. Failures are matched either by ErrKind or by the exact message, which takes the form
 * "open <path>: <reason>" and names the path the caller passed in.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <vector>

#include "base/fs_path.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace nimbrel {
namespace {

TEST(WriteFileAtomic, ReplacesContentKeepsModeLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir / "f.txt";
  ASSERT_TRUE(WriteFileAtomic(path, "first").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and at once put back. A new file
  // should get 0644 with the mask's bits removed; with a mask of 022 that is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // The file is given a mode other than the default first, so the second write shows that an
  // existing file keeps its mode and does not get 0644 again.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "second").has_value());
  EXPECT_EQ(ReadFile(path).value(), "second");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only f.txt may remain; any other entry would be a temporary file left behind by the
  // replacement.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ReadFile, MissingFileIsNotFound) {
  testing::TempDir dir;
  auto r = ReadFile(dir / "missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrKind::kNotFound));
  EXPECT_NE(r.error().Message().find("no such file or directory"), std::string::npos);
}

TEST(MakeDirs, CreatesParentsAndRefusesFiles) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "a/b/c").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(MakeDirs(dir / "a/b/c").has_value());
  dir.Write("file", "x");
  EXPECT_FALSE(MakeDirs(dir / "file").has_value());
}

namespace fs = std::filesystem;

// Returns the file names sorted, so comparisons do not depend on the order in which the directory
// is iterated.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Settings and per-user files are often links into a dotfiles repository: a
// save replaces the file the link leads to and the link stays a link.
TEST(WriteFileAtomic, WritesThroughSymbolicLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> target
    std::string target;  // the file that must receive the content
  };
  const Case kCases[] = {
      {"relative link", {{"cfg.json", "real/cfg.json"}}, "real/cfg.json"},
      {"absolute link", {{"cfg.json", "<dir>/real/cfg.json"}}, "real/cfg.json"},
      {"chain of two", {{"cfg.json", "hop.json"}, {"hop.json", "real/cfg.json"}}, "real/cfg.json"},
      {"target through a dot-dot", {{"cfg.json", "real/../real/cfg.json"}}, "real/cfg.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.Write("real/cfg.json", "old");
    ASSERT_EQ(::chmod((dir / "real/cfg.json").c_str(), 0640), 0);
    for (const auto& [link, target] : c.links) {
      std::string to = target;
      // "<dir>" marks an absolute target. substr(5) drops those five characters, so
      // "<dir>/real/cfg.json" becomes the temp directory's path followed by "/real/cfg.json".
      if (to.starts_with("<dir>")) to = dir.path() + to.substr(5);
      fs::create_symlink(to, dir / link);
    }
    ASSERT_TRUE(WriteFileAtomic(dir / "cfg.json", "new").has_value());
    // The link itself must survive; only the file it leads to is replaced.
    EXPECT_TRUE(fs::is_symlink(dir / "cfg.json"));
    EXPECT_EQ(dir.Read(c.target), "new");
    EXPECT_EQ(fs::status(dir / c.target).permissions(), fs::perms(0640));
    // The temporary is made beside the real target, so nothing may remain in real/ except the
    // target.
    EXPECT_EQ(names(dir / "real"), std::vector<std::string>{"cfg.json"});
  }
}

TEST(WriteFileAtomic, DanglingLinkCreatesItsTargetAndLoopsFail) {
  testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink("real/new.json", dir / "new.json");
  ASSERT_TRUE(WriteFileAtomic(dir / "new.json", "x").has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "new.json"));
  EXPECT_EQ(dir.Read("real/new.json"), "x");

  // Two links that lead to each other form a loop. The write must fail, and the error must name
  // the path passed in rather than either target.
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a", dir / "b");
  auto r = WriteFileAtomic(dir / "a", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + (dir / "a") + ": too many levels of symbolic links");
}

// The temporary file's name does not grow with the target's, so the longest
// name a directory entry may have can still be replaced.
TEST(WriteFileAtomic, LongestFileNameCanBeReplaced) {
  testing::TempDir dir;
  // 255 bytes is the usual longest single name on Linux file systems. The second write replaces an
  // existing file, so it is the one that needs a temporary name next to it.
  const std::string name(255, 'n');
  ASSERT_TRUE(WriteFileAtomic(dir / name, "first").has_value());
  ASSERT_TRUE(WriteFileAtomic(dir / name, "second").has_value());
  EXPECT_EQ(dir.Read(name), "second");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{name});
}

TEST(WriteFileAtomic, RefusesADirectory) {
  testing::TempDir dir;
  fs::create_directories(dir / "d");
  auto r = WriteFileAtomic(dir / "d", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + (dir / "d") + ": is a directory");
}

// Root saving a user's file leaves it the user's.
TEST(WriteFileAtomic, KeepsTheOwner) {
  testing::TempDir dir;
  dir.Write("f", "old");
  struct stat st {};
  // Only root may give the file to another owner. Without root, the test checks that the current
  // user's ownership is kept.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "f").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "new").has_value());
  struct stat after {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, st.st_uid);
  EXPECT_EQ(after.st_gid, st.st_gid);
  EXPECT_EQ(dir.Read("f"), "new");
}

// In a directory that refuses new files, only a caller that asks for it gets
// the file rewritten in place; otherwise the write fails and the file stays.
TEST(WriteFileAtomic, InPlaceOnlyWhenAskedFor) {
  testing::TempDir dir;
  dir.Write("ro/f", "old");
  // The file stays writable while its directory becomes read-only, so creating the temporary fails
  // but writing the file in place can still work.
  ASSERT_EQ(::chmod((dir / "ro/f").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  testing::OpenPathForOthers(dir.path());
  const auto res = testing::RunUnprivileged([&] {
    auto strict = WriteFileAtomic(dir / "ro/f", "strict");
    const std::string first = strict ? "written" : strict.error().Message();
    const std::string between = ReadFile(dir / "ro/f").value_or("?");
    auto inPlace = WriteFileAtomic(dir / "ro/f", "in place", 0644, InPlaceFallback::kInPlace);
    // The three outcomes are joined with "|": the strict write's result, the contents read between
    // the two writes, and the in-place write's result.
    return first + "|" + between + "|" + (inPlace ? "written" : inPlace.error().Message());
  });
  // res.ran must hold before res.report means anything.
  ASSERT_TRUE(res.ran);
  EXPECT_EQ(res.report, "open " + (dir / "ro/f") + ": permission denied|old|written");
  EXPECT_EQ(dir.Read("ro/f"), "in place");
  // The in-place write must leave no temporary and no other entry in the directory.
  EXPECT_EQ(names(dir / "ro"), std::vector<std::string>{"f"});
}

TEST(ReadFilePrefix, StopsAtTheLimit) {
  testing::TempDir dir;
  dir.Write("f", std::string(70000, 'x') + "tail");
  struct Case {
    size_t max;
    size_t want;
  };
  // The file is 70004 bytes long. A limit of 70002 cuts inside "tail", 70004 is exactly the file's
  // size, and 1 << 20 is larger than the file, so it returns only the 70004 bytes that exist.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{65536, 65536}, Case{70002, 70002},
                        Case{70004, 70004}, Case{1 << 20, 70004}}) {
    SCOPED_TRACE(c.max);
    auto r = ReadFilePrefix(dir / "f", c.max);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), c.want);
  }
  EXPECT_TRUE(ReadFilePrefix(dir / "missing", 10).error().Is(ErrKind::kNotFound));
}

TEST(ListDir, EntriesSortedByBytesWithTheirOwnTypes) {
  testing::TempDir dir;
  dir.Write("b.txt", "");
  dir.Write("a-b", "");
  dir.Write("a/inner", "");
  dir.Write(".hidden", "");
  dir.Write("\xc3\xa9", "");
  fs::create_directory_symlink(dir / "a", dir / "link");
  auto r = ListDir(dir.path());
  ASSERT_TRUE(r.has_value());
  std::vector<std::pair<std::string, EntryType>> got;
  for (const DirEntry& e : *r) got.emplace_back(e.name, e.type);
  // The order is by bytes. "." (0x2e) comes before letters, "a" comes before "a-b" because it is a
  // prefix of it, and "\xc3\xa9" comes last because 0xc3 is above every ASCII byte. The link to a
  // directory is reported as kLink, not kDir.
  const std::vector<std::pair<std::string, EntryType>> want = {
      {".hidden", EntryType::kFile}, {"a", EntryType::kDir},     {"a-b", EntryType::kFile},
      {"b.txt", EntryType::kFile},   {"link", EntryType::kLink}, {"\xc3\xa9", EntryType::kFile},
  };
  EXPECT_EQ(got, want);

  auto missing = ListDir(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing") + ": no such file or directory");
  auto file = ListDir(dir / "b.txt");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Message(), "open " + (dir / "b.txt") + ": not a directory");
}

TEST(CleanPath, LexicalRules) {
  // ".." above the root is dropped for an absolute path but kept for a relative one. An empty path
  // becomes ".".
  const std::pair<const char*, const char*> kCases[] = {
      {"", "."},
      {".", "."},
      {"a//b/./c/../d", "a/b/d"},
      {"/", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/b/../../c", "c"},
      {"a/", "a"},
      {"//a//", "/a"},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
  // Empty elements are skipped before the result is cleaned, while a list of only empty elements
  // gives "" rather than ".".
  EXPECT_EQ(JoinPath({"/x/", "", "y/./z", ".."}), "/x/y");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(RelPath, ClimbsWhereThePathsPart) {
  // "/w/proj" against "/w/project" shows that paths are compared element by element, not as string
  // prefixes. PathInside is checked below with the same pair for the same reason.
  const std::tuple<const char*, const char*, const char*> kCases[] = {
      {"/w", "/w", "."},        {"/w", "/w/a/b", "a/b"},
      {"/w/a", "/w/b", "../b"}, {"/w/proj", "/w/project", "../project"},
      {"/", "/a", "a"},         {"/a/b", "/", "../.."},
  };
  for (const auto& [base, target, want] : kCases) {
    SCOPED_TRACE(std::string(base) + " " + target);
    EXPECT_EQ(RelPath(base, target), want);
  }
  EXPECT_TRUE(PathInside("/w/proj/x", "/w/proj"));
  EXPECT_FALSE(PathInside("/w/project", "/w/proj"));
  EXPECT_TRUE(PathInside("/anything", "/"));
}

}  // namespace
}  // namespace nimbrel
