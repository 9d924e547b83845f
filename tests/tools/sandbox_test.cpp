// The command tool's Landlock sandbox, driven through the tool with the real
// system programs: what the argument check lets through (option values that
// name outside paths, a shell started through env) is stopped by the kernel,
// while ordinary work inside the workspace goes on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "support/temp_dir.h"
#include "support/tool_fixture.h"
#include "tools/bash.h"
#include "tools/sandbox_posix.h"

namespace nimbrel::tools {
namespace {

namespace fs = std::filesystem;
using nimbrel::testing::Outcome;
using nimbrel::testing::RunTool;
using nimbrel::testing::TempDir;

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << "the kernel offers no Landlock";
    dir_.Write("in.txt", "b\na\n");
  }

  Outcome run(const std::string& command) {
    return RunTool(tool_, json::Json{{"command", command}}.dump());
  }

  TempDir dir_;
  TempDir outside_;
  std::shared_ptr<Workspace> ws_ = *Workspace::New(dir_.path());
  // Programs are found on the test's own search path, as start-up hands in
  // the user's.
  BashSafe tool_{ws_, kBashTimeout, std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"};
};

TEST_F(SandboxTest, WritesOutsideTheWorkspaceFail) {
  const std::string out = outside_.path();
  struct Case {
    const char* what;
    std::string command;
    std::string target;  // the outside file the command tries to create
  };
  const Case kCases[] = {
      {"cp --target-directory", "cp --target-directory=" + out + " in.txt", out + "/in.txt"},
      {"sed w", "sed -n w" + out + "/sed.txt in.txt", out + "/sed.txt"},
      {"sort -o", "sort -o" + out + "/sort.txt in.txt", out + "/sort.txt"},
      {"shell through env", "env sh -c echo${IFS}x>" + out + "/sh.txt", out + "/sh.txt"},
      {"touch in a shell through env", "env sh -c touch${IFS}" + out + "/t.txt", out + "/t.txt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Outcome got = run(c.command);
    // Refused by the kernel, not by the argument check.
    EXPECT_EQ(got.err.rfind("command exited with code", 0), 0u) << got.err;
    EXPECT_FALSE(fs::exists(c.target));
  }
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(SandboxTest, FilesOfTheHomeDirectoryCannotBeRead) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') GTEST_SKIP() << "no HOME";
  std::string secret = std::string(home) + "/.nimbrel-sandbox-XXXXXX";
  const int fd = ::mkstemp(secret.data());
  if (fd < 0) GTEST_SKIP() << "HOME is not writable";
  (void)!::write(fd, "secret\n", 7);
  ::close(fd);
  const Outcome got = run("env sh -c cat${IFS}" + secret);
  ::unlink(secret.c_str());
  EXPECT_EQ(got.err.rfind("command exited with code", 0), 0u) << got.err;
  EXPECT_NE(got.text.find("Permission denied"), std::string::npos) << got.text;
  EXPECT_EQ(got.text.find("secret\n"), std::string::npos) << got.text;
}

TEST_F(SandboxTest, WorkInsideTheWorkspaceGoesOn) {
  dir_.Write("Makefile", "all:\n\tsort -o sorted.txt in.txt\n\techo $$TMPDIR > tmpdir.txt\n");
  EXPECT_EQ(run("make -s").err, "");
  EXPECT_EQ(dir_.Read("sorted.txt"), "a\nb\n");
  // The private temporary directory was writable during the run and is gone
  // after it.
  std::string tmp = dir_.Read("tmpdir.txt");
  ASSERT_FALSE(tmp.empty());
  tmp.pop_back();
  EXPECT_EQ(tmp.rfind("/tmp/nimbrel-cmd-", 0), 0u) << tmp;
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(run("env sh -c echo${IFS}x>$TMPDIR/f&&cat${IFS}$TMPDIR/f").text, "x\n");

  EXPECT_EQ(run("git init -q").err, "");
  const Outcome status = run("git status --short");
  EXPECT_EQ(status.err, "");
  EXPECT_NE(status.text.find("?? in.txt"), std::string::npos) << status.text;
  EXPECT_EQ(run("cp in.txt copy.txt").err, "");
  EXPECT_EQ(dir_.Read("copy.txt"), "b\na\n");
}

TEST_F(SandboxTest, GoBuildWorksWhereInstalled) {
  if (!LookPath("go", std::getenv("PATH") ? std::getenv("PATH") : "")) {
    GTEST_SKIP() << "go is not installed";
  }
  dir_.Write("go.mod", "module example.com/m\n\ngo 1.20\n");
  dir_.Write("main.go", "package main\n\nfunc main() {}\n");
  const Outcome got = run("go build -o prog .");
  EXPECT_EQ(got.err, "") << got.text;
  EXPECT_TRUE(fs::exists(dir_ / "prog"));
}

}  // namespace
}  // namespace nimbrel::tools
