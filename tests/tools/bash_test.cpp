#include "tools/bash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/json.h"
#include "base/strings.h"
#include "support/temp_dir.h"
#include "support/tool_fixture.h"
#include "tools/sandbox_posix.h"

namespace nimbrel::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbrel::testing::Outcome;
using nimbrel::testing::RunTool;
using nimbrel::testing::ScopedEnv;
using nimbrel::testing::TempDir;

std::string commandArgs(const std::string& command) {
  return "{\"command\":" + json::QuoteString(command) + "}";
}

Outcome runRaw(BashSafe& tool, const std::string& raw, const Ctx& ctx = Context::Background()) {
  return RunTool(tool, raw, ctx);
}

Outcome run(BashSafe& tool, const std::string& command, const Ctx& ctx = Context::Background()) {
  return runRaw(tool, commandArgs(command), ctx);
}

// The environment a program printed with the line of its private temporary
// directory taken out; that line is there exactly when commands run in the
// sandbox.
std::string withoutSandboxTmp(std::string env) {
  const std::string key = "TMPDIR=/tmp/nimbrel-cmd-";
  const size_t at = env.find(key);
  EXPECT_EQ(at != std::string::npos, SandboxAvailable());
  if (at != std::string::npos) env.erase(at, env.find('\n', at) + 1 - at);
  return env;
}

std::string originalPath() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

// True once the process is gone or only a zombie waiting for its reaper.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

bool waitGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

pid_t readPid(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// A workspace in a temporary directory, and a directory of fake programs put
// in front of PATH.
class BashTest : public ::testing::Test {
 protected:
  BashTest()
      : path_(fakeBin_.path() + ":" + originalPath()),
        ws_(std::move(*Workspace::New(dir_.path()))),
        tool_(ws_, kBashTimeout, path_) {}

  // Writes an executable script named name into the fake program directory.
  void fakeProgram(const std::string& name, const std::string& script) {
    const std::string path = fakeBin_.Write(name, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
  }

  std::string root() const { return ws_->Root(); }

  TempDir dir_;
  TempDir fakeBin_;
  std::string path_;  // the search path handed to the tool
  std::shared_ptr<Workspace> ws_;
  BashSafe tool_;
};

TEST_F(BashTest, NothingIsInterpretedInTheCommandLine) {
  // Quote characters stay in the words: echo gets two arguments.
  EXPECT_EQ(run(tool_, R"(echo "hello world")").text, "\"hello world\"\n");
  // Pipes, redirections and variables are plain words.
  EXPECT_EQ(run(tool_, "echo a | wc -l > out $HOME ~ &&").text, "a | wc -l > out $HOME ~ &&\n");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  // ls receives "|", "wc" and "-l" as file names.
  Outcome ls = run(tool_, "ls | wc -l");
  EXPECT_EQ(ls.err, "command exited with code 2");
  EXPECT_THAT(ls.text, ::testing::HasSubstr("'|'"));
  EXPECT_THAT(ls.text, ::testing::HasSubstr("'wc'"));
  // Runs of any white space separate words, Unicode spaces included.
  EXPECT_EQ(run(tool_, " \techo\u3000a \u00a0 b\n").text, "a b\n");
}

TEST_F(BashTest, RefusalsCarryTheirExactMessages) {
  dir_.Write("src/a.txt", "a\n");
  fs::create_symlink("/etc", dir_ / "out");
  const std::string outLink = root() + "/out";
  struct Case {
    std::string raw;
    std::string err;
  };
  const Case kCases[] = {
      {commandArgs(""), "command is required"},
      {"{}", "command is required"},
      {"null", "command is required"},
      {R"({"command":null,"other":1})", "command is required"},
      {commandArgs(" \t\n "), "command is empty"},
      {R"({"command":5})",
       "bad arguments: cannot unmarshal number into field \"command\" of type string"},
      {R"(["ls"])", "bad arguments: cannot unmarshal array into arguments of type object"},
      {commandArgs("/bin/ls"), R"(binary name cannot contain path separators: "/bin/ls")"},
      {commandArgs("./ls -l"), R"(binary name cannot contain path separators: "./ls")"},
      {commandArgs("a\\b"), R"(binary name cannot contain path separators: "a\\b")"},
      {commandArgs("bash -c ls"), R"(command "bash" is not allowed)"},
      {commandArgs("LS"), R"(command "LS" is not allowed)"},
      {commandArgs("sh"), R"(command "sh" is not allowed)"},
      {commandArgs("ls .."),
       R"(argument 0 ("..") rejected: unsafe path: path escapes workspace: "..")"},
      {commandArgs("ls ../x"),
       R"(argument 0 ("../x") rejected: unsafe path: path escapes workspace: "../x")"},
      {commandArgs("cat /etc/passwd"),
       R"(argument 0 ("/etc/passwd") rejected: unsafe path: path escapes workspace: "/etc/passwd")"},
      {commandArgs("ls -la src ../x"),
       R"(argument 2 ("../x") rejected: unsafe path: path escapes workspace: "../x")"},
      {commandArgs("cat out/passwd"),
       "argument 0 (\"out/passwd\") rejected: unsafe path: symlink " + Quote(outLink) +
           " -> \"/etc\" escapes workspace"},
      {commandArgs("cd src"), R"(command "cd" not found in PATH)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    const Outcome got = runRaw(tool_, c.raw);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.text, "");
  }
  Outcome bad = runRaw(tool_, "not json");
  EXPECT_THAT(bad.err, ::testing::StartsWith("bad arguments: "));
  // A refusal starts nothing and leaves the workspace as it was.
  EXPECT_FALSE(fs::exists(dir_ / "tmp"));
}

TEST_F(BashTest, PathArgumentsInsideTheWorkspaceAreAccepted) {
  dir_.Write("src/a.txt", "alpha\n");
  dir_.Write(".hidden", "secret-ish\n");
  dir_.Write("f.txt", "banana\n");
  EXPECT_EQ(run(tool_, "cat ./src/a.txt").text, "alpha\n");
  EXPECT_EQ(run(tool_, "cat .hidden").text, "secret-ish\n");
  // "s/a/b/" contains "/" and resolves inside as a path of three components.
  EXPECT_EQ(run(tool_, "sed -i s/a/o/g f.txt").text, "(no output)");
  EXPECT_EQ(dir_.Read("f.txt"), "bonono\n");
  // A backslash makes a word a path but separates nothing: one name inside.
  EXPECT_EQ(run(tool_, "cat src\\..\\..\\x").err, "command exited with code 1");
  // Each call starts in the workspace root.
  EXPECT_EQ(run(tool_, "pwd").text, root() + "\n");
  EXPECT_EQ(run(tool_, "ls src").text, "a.txt\n");
}

TEST_F(BashTest, ProgramsSeeOnlyHomeUserAndPath) {
  ScopedEnv secret("NIMBREL_TEST_SECRET", "do-not-pass");
  Outcome env = run(tool_, "env");
  EXPECT_EQ(env.err, "");
  EXPECT_EQ(withoutSandboxTmp(env.text),
            "HOME=" + root() + "\nUSER=workspace\nPATH=" + path_ + "\n");
}

TEST_F(BashTest, ExitStatusAndEmptyOutput) {
  EXPECT_EQ(run(tool_, "true").text, "(no output)");
  EXPECT_EQ(run(tool_, "true").err, "");
  Outcome f = run(tool_, "false");
  EXPECT_EQ(f.text, "");
  EXPECT_EQ(f.err, "command exited with code 1");
  fakeProgram("make", "echo partial; echo on-stderr >&2; exit 3\n");
  Outcome m = run(tool_, "make");
  EXPECT_EQ(m.text, "partial\non-stderr\n");
  EXPECT_EQ(m.err, "command exited with code 3");
  // Standard input is empty, not the terminal.
  EXPECT_EQ(run(tool_, "cat").text, "(no output)");
  // A program killed by a signal reports -1.
  fakeProgram("npm", "kill -9 $$\n");
  EXPECT_EQ(run(tool_, "npm").err, "command exited with code -1");
}

TEST_F(BashTest, OutputIsCappedAt8192Bytes) {
  const std::string big(100000, 'x');
  dir_.Write("big.txt", big);
  Outcome exact = run(tool_, "head -c 8192 big.txt");
  EXPECT_EQ(exact.text, big.substr(0, 8192));
  Outcome over = run(tool_, "head -c 8193 big.txt");
  EXPECT_EQ(over.text, big.substr(0, 8192) + "\n... [output truncated]");
  EXPECT_EQ(over.err, "");
  // Much more output than the cap is drained, so the program is not blocked.
  dir_.Write("huge.txt", std::string(20 << 20, 'y'));
  Outcome huge = run(tool_, "cat huge.txt huge.txt");
  EXPECT_EQ(huge.text.size(), 8192 + std::string("\n... [output truncated]").size());
  EXPECT_EQ(huge.err, "");
}

TEST_F(BashTest, TimeOutKillsTheWholeProcessGroup) {
  BashSafe shortTool(ws_, 1s, path_);
  // The program ignores SIGTERM and leaves a child behind in its group.
  fakeProgram("make",
              "trap '' TERM\n"
              "sleep 60 &\n"
              "echo $! > \"$HOME/child.pid\"\n"
              "echo waiting\n"
              "sleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  Outcome got = run(shortTool, "make");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(got.err, "command timed out after 1s");
  EXPECT_EQ(got.text, "waiting\n");
  const pid_t child = readPid(dir_ / "child.pid");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(waitGone(child)) << "the program's child survived the time-out";
  if (!processGone(child)) ::kill(child, SIGKILL);
}

TEST_F(BashTest, DefaultTimeOutReadsTwoMinutes) {
  EXPECT_EQ(FormatDuration(kBashTimeout), "2m0s");
  EXPECT_EQ(FormatDuration(30s), "30s");
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(3661s), "1h1m1s");
}

TEST_F(BashTest, InterruptKillsTheProgram) {
  Ctx turn = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    turn->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Outcome got = run(tool_, "sleep 60", turn);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(got.err, "command exited with code -1");
  // A turn cancelled before the call starts nothing.
  EXPECT_EQ(run(tool_, "echo hi", turn).err, "command failed: context canceled");
}

TEST_F(BashTest, ChildHoldingThePipeDoesNotHoldTheCall) {
  // The program exits at once; its background child keeps the output pipe
  // open for a minute.
  fakeProgram("make",
              "sleep 60 &\n"
              "echo $! > \"$HOME/child.pid\"\n"
              "echo started\n");
  const auto start = std::chrono::steady_clock::now();
  Outcome got = run(tool_, "make");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.text, "started\n");
  const pid_t child = readPid(dir_ / "child.pid");
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  waitGone(child);
}

TEST_F(BashTest, GoRunsWithItsCachesUnderTmp) {
  // A `go` that is env itself prints exactly the environment it was given.
  fs::create_symlink(LookPath("env", originalPath()).value(), fakeBin_ / "go");
  ScopedEnv secret("NIMBREL_TEST_SECRET", "do-not-pass");
  Outcome got = run(tool_, "go");
  const std::string cache = root() + "/tmp";
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(withoutSandboxTmp(got.text),
            "HOME=" + root() + "\nUSER=workspace\nPATH=" + path_ + "\nGOCACHE=" + cache +
                "/cache\nGOTMPDIR=" + cache + "\nGOMODCACHE=" + cache + "/mod\nGOPATH=" + cache +
                "/go\nXDG_CACHE_HOME=" + cache + "\nXDG_CONFIG_HOME=" + cache + "\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "tmp"));

  fs::remove(fakeBin_ / "go");
  fakeProgram("go", "echo \"$GOCACHE\"\n");
  EXPECT_EQ(run(tool_, "go env GOCACHE").text, cache + "/cache\n");
}

TEST_F(BashTest, GoJunkLeftInTheRootIsRemovedButEarlierEntriesStay) {
  // Entries that existed before the run stay, whatever their type.
  dir_.Write(".config", "a file, not a directory\n");
  fs::create_directory(dir_ / "keep-target");
  fs::create_directory_symlink("keep-target", dir_ / "go-build");
  fakeProgram("go",
              "mkdir -p \"$HOME/.cache/x\" \"$HOME/go/pkg/mod/m@v1\"\n"
              "echo data > \"$HOME/go/pkg/mod/m@v1/f.go\"\n"
              // The module cache is read-only, as go leaves it.
              "chmod -R a-w \"$HOME/go/pkg\"\n"
              "echo built\n"
              "exit 1\n");
  Outcome got = run(tool_, "go build ./...");
  EXPECT_EQ(got.text, "built\n");
  EXPECT_EQ(got.err, "command exited with code 1");
  EXPECT_FALSE(fs::exists(dir_ / ".cache"));
  EXPECT_FALSE(fs::exists(dir_ / "go"));
  EXPECT_EQ(dir_.Read(".config"), "a file, not a directory\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "go-build"));
  EXPECT_TRUE(fs::is_directory(dir_ / "keep-target"));
  EXPECT_TRUE(fs::is_directory(dir_ / "tmp"));
}

TEST_F(BashTest, GoBuildLinkToOutsideIsRemovedWithoutTouchingItsTarget) {
  // A run that leaves go-build as a link to a read-only tree elsewhere: the
  // clean-up removes the link and changes nothing where it points.
  TempDir outside;
  outside.Write("cache/f", "outside\n");
  ::chmod((outside / "cache/f").c_str(), 0444);
  ::chmod((outside / "cache").c_str(), 0555);
  fakeProgram("go", "ln -s \"" + outside.path() + "\" \"$HOME/go-build\"\necho linked\n");
  EXPECT_EQ(run(tool_, "go build").text, "linked\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "go-build")));
  EXPECT_EQ(outside.Read("cache/f"), "outside\n");
  EXPECT_EQ(fs::status(outside / "cache").permissions() & fs::perms::all, fs::perms(0555));
  EXPECT_EQ(fs::status(outside / "cache/f").permissions() & fs::perms::all, fs::perms(0444));
  ::chmod((outside / "cache").c_str(), 0755);  // so the directory can be removed
}

TEST_F(BashTest, BackgroundChildrenAreKilledWhenTheProgramExits) {
  // Started with "&" and detached from the output pipe: still in the
  // program's group, so it must not outlive the call.
  fakeProgram("make",
              "sleep 300 >/dev/null 2>&1 &\n"
              "echo $! > \"$HOME/child.pid\"\n");
  EXPECT_EQ(run(tool_, "make").err, "");
  const pid_t child = readPid(dir_ / "child.pid");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(waitGone(child));
}

TEST_F(BashTest, GoMissingFailsWhenStarted) {
  tool_.PathList = fakeBin_.path();
  Outcome got = run(tool_, "go version");
  EXPECT_EQ(got.text, "");
  EXPECT_EQ(got.err, "command failed: exec: \"go\": executable file not found in $PATH");
  // The cache directory is made before the program is looked for.
  EXPECT_TRUE(fs::is_directory(dir_ / "tmp"));
}

TEST_F(BashTest, GoCacheDirectoryThatCannotBeMade) {
  dir_.Write("tmp", "a file in the way\n");
  fakeProgram("go", "echo ran\n");
  Outcome got = run(tool_, "go version");
  EXPECT_THAT(got.err, ::testing::StartsWith("failed to create ./tmp: "));
  EXPECT_EQ(got.text, "");
}

TEST(ParseCommand, SplitsAtWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::vector<std::string> words;
  };
  const Case kCases[] = {
      {"ls", {"ls"}},
      {"  git   log\t-1\n", {"git", "log", "-1"}},
      {"echo 'a b'", {"echo", "'a", "b'"}},
      {"grep -r \"x y\" .", {"grep", "-r", "\"x", "y\"", "."}},
      {"echo a\u2003b\u00a0c\u0085d", {"echo", "a", "b", "c", "d"}},
      // Zero-width space is not white space; invalid bytes are kept.
      {"echo a\u200bb \xff", {"echo", "a\u200bb", "\xff"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = parseCommand(c.in);
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> words{got->Name};
    words.insert(words.end(), got->Args.begin(), got->Args.end());
    EXPECT_EQ(words, c.words);
  }
  EXPECT_EQ(parseCommand(" \u3000\t").error().Message(), "command is empty");
}

// A runner that records what it was asked to start and answers as told.
class FakeRunner : public ProcessRunner {
 public:
  ProcessResult Run(const Ctx&, const ProcessRequest& req, size_t outputCap) override {
    requests.push_back(req);
    caps.push_back(outputCap);
    return result;
  }
  ProcessResult result;
  std::vector<ProcessRequest> requests;
  std::vector<size_t> caps;
};

TEST(BashWithFakeRunner, ResultTextsFollowHowTheRunEnded) {
  TempDir dir;
  auto ws = std::move(*Workspace::New(dir.path()));
  struct Case {
    const char* name;
    ProcessResult result;
    std::string text, err;
  };
  const Case kCases[] = {
      {"success with output", {.Output = "hi\n"}, "hi\n", ""},
      {"success without output", {}, "(no output)", ""},
      {"non-zero exit keeps the output",
       {.Output = "oops\n", .ExitCode = 3},
       "oops\n",
       "command exited with code 3"},
      {"a signal", {.ExitCode = -1, .Signaled = true}, "", "command exited with code -1"},
      {"truncated", {.Output = "abc", .Truncated = true}, "abc\n... [output truncated]", ""},
      {"start failure",
       {.Err = Error("fork/exec /bin/ls: permission denied")},
       "",
       "command failed: fork/exec /bin/ls: permission denied"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FakeRunner>();
    runner->result = c.result;
    BashSafe tool(ws, kBashTimeout, originalPath(), runner);
    Outcome got = run(tool, "ls -la src");
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.err, c.err);
    ASSERT_EQ(runner->requests.size(), 1u);
    const ProcessRequest& req = runner->requests[0];
    EXPECT_EQ(req.Argv, (std::vector<std::string>{"ls", "-la", "src"}));
    EXPECT_EQ(req.Dir, ws->Root());
    // TMPDIR names the run's private directory where commands are sandboxed.
    std::vector<std::string> env = req.Env;
    std::erase_if(env, [](const std::string& e) { return e.starts_with("TMPDIR="); });
    EXPECT_EQ(env, (std::vector<std::string>{"HOME=" + ws->Root(), "USER=workspace",
                                             "PATH=" + originalPath()}));
    EXPECT_EQ(runner->caps[0], kBashOutputCap);
  }
}

TEST(BashWithFakeRunner, RefusedCommandsNeverReachTheRunner) {
  TempDir dir;
  auto ws = std::move(*Workspace::New(dir.path()));
  auto runner = std::make_shared<FakeRunner>();
  BashSafe tool(ws, kBashTimeout, originalPath(), runner);
  for (const char* command : {"sh -c ls", "/bin/ls", "ls ../outside", "cat /etc/passwd", "   "}) {
    SCOPED_TRACE(command);
    EXPECT_NE(run(tool, command).err, "");
  }
  EXPECT_TRUE(runner->requests.empty());
}

TEST(LookPath, FindsExecutableFilesInAbsoluteDirectoriesOnly) {
  TempDir d;
  const std::string script = d.Write("bin/tool", "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  d.Write("bin/plain", "not executable\n");
  fs::create_directory(d / "bin/dir");
  EXPECT_EQ(*LookPath("tool", "/nonexistent:" + d.path() + "/bin/"), d.path() + "/bin/tool");
  EXPECT_FALSE(LookPath("plain", d / "bin").has_value());
  EXPECT_FALSE(LookPath("dir", d / "bin").has_value());
  // Relative and empty entries would depend on the current directory.
  nimbrel::testing::ScopedChdir cd(d.path());
  EXPECT_FALSE(LookPath("tool", "bin::.").has_value());
  EXPECT_EQ(LookPath("tool", "bin").error().Message(),
            "exec: \"tool\": executable file not found in $PATH");
}

}  // namespace
}  // namespace nimbrel::tools
