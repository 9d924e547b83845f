#include "base/file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nimbrel {
namespace {

TEST(WriteFileAtomic, ReplacesContentKeepsModeLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir / "f.txt";
  ASSERT_TRUE(WriteFileAtomic(path, "first").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "second").has_value());
  EXPECT_EQ(ReadFile(path).value(), "second");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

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

}  // namespace
}  // namespace nimbrel
