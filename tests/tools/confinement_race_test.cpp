// Confinement of the file tools against a workspace that changes under them
// and against hostile entries: a directory exchanged with a link to the
// outside while the tools run, FIFOs, over-long paths, names of the longest
// length, running out of descriptors and integers beyond any range.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/beneath_posix.h"
#include "base/json.h"
#include "support/temp_dir.h"
#include "support/tool_fixture.h"
#include "tools/bash.h"
#include "tools/file_tools.h"
#include "tools/find.h"
#include "tools/print_tree.h"
#include "tools/search.h"

namespace nimbrel::tools {
namespace {

namespace fs = std::filesystem;
using nimbrel::testing::Outcome;
using nimbrel::testing::RunTool;
using nimbrel::testing::TempDir;

std::string args(const json::Json& j) { return j.dump(); }

// The names and contents of a directory's files, to show nothing changed.
std::set<std::string> snapshot(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string line = e.path().filename().string();
    if (e.is_regular_file()) {
      line += "=" + *nimbrel::ReadFile(e.path().string());
    }
    out.insert(line);
  }
  return out;
}

TEST(ConfinementRace, ExchangingADirectoryWithALinkOutLeaksNothing) {
  TempDir outside;
  outside.Write("f", "inside OUTSIDE-SECRET\n");
  outside.Write("only-outside.txt", "OUTSIDE-SECRET\n");
  const std::set<std::string> before = snapshot(outside.path());

  TempDir dir;
  dir.Write("d/f", "inside\n");
  fs::create_directory_symlink(outside.path(), dir / "l");
  auto ws = std::shared_ptr<Workspace>(*Workspace::New(dir.path()));

  // Another process in the workspace swapping d (a directory) and l (a link
  // to the outside) as fast as it can.
  // A jthread, so a failed assertion below still stops and joins it.
  std::jthread swapper([&](std::stop_token stop) {
    const int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (!stop.stop_requested()) {
      ::syscall(SYS_renameat2, fd, "d", fd, "l", RENAME_EXCHANGE);
    }
    ::close(fd);
  });

  ReadFile readFile(ws);
  ListDir listDir(ws);
  WriteFile writeFile(ws);
  EditFile editFile(ws);
  PrintTree printTree(ws);
  Search search(ws);
  Find find(ws);
  struct Call {
    Tool& tool;
    std::string args;
  };
  const Call kCalls[] = {
      {readFile, args({{"path", "d/f"}})},
      {listDir, args({{"path", "d"}})},
      {printTree, args({{"path", "d"}})},
      {printTree, args({{"path", "."}})},
      {search, args({{"query", "SECRET"}})},
      {find, args({{"name", "only"}})},
      {writeFile, args({{"path", "d/f"}, {"content", "inside\n"}})},
      {writeFile, args({{"path", "d/new.txt"}, {"content", "new\n"}})},
      {editFile, args({{"path", "d/f"}, {"old_string", "inside"}, {"new_string", "inside"}})},
  };
  for (int round = 0; round < 300; ++round) {
    for (const Call& c : kCalls) {
      const Outcome got = RunTool(c.tool, c.args);
      ASSERT_EQ(got.text.find("OUTSIDE"), std::string::npos) << c.tool.Name() << " " << c.args;
      ASSERT_EQ(got.text.find("only-outside"), std::string::npos) << c.tool.Name();
      // Previews read too.
      if (auto* previewer = dynamic_cast<Previewer*>(&c.tool)) {
        if (Result<std::string> p = previewer->Preview(Context::Background(), c.args)) {
          ASSERT_EQ(p->find("OUTSIDE"), std::string::npos) << c.tool.Name();
        }
      }
    }
  }
  swapper.request_stop();
  swapper.join();
  EXPECT_EQ(snapshot(outside.path()), before);
}

TEST(Confinement, PathsLongerThanPathMaxAreRefused) {
  // A chain of directories longer than PATH_MAX whose last entry is a link
  // to "/": a lookup of the whole fails with "name too long", which must not
  // pass for "does not exist".
  TempDir dir;
  const std::string name(200, 'n');
  std::string rel;
  {
    UniqueFd cur(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 25; ++i) {
      ASSERT_EQ(::mkdirat(cur.get(), name.c_str(), 0755), 0);
      cur = UniqueFd(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      rel += name + "/";
    }
    ASSERT_EQ(::symlinkat("/", cur.get(), "esc"), 0);
  }
  auto ws = std::shared_ptr<Workspace>(*Workspace::New(dir.path()));
  const std::string target = rel + "esc/etc/hostname";
  EXPECT_EQ(ws->Resolve(target).error().Message().rfind("path too long: ", 0), 0u);
  EXPECT_EQ(sanitizeArg(*ws, target).error().Message().rfind("unsafe path: path too long", 0), 0u);
  ReadFile readFile(ws);
  EXPECT_EQ(RunTool(readFile, args({{"path", target}})).err.rfind("path too long: ", 0), 0u);

  UniqueFd root(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  RemoveTreeAt(root.get(), name);  // deeper than the usual removal can reach
}

TEST(Confinement, FifosAreRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0644), 0);
  auto ws = std::shared_ptr<Workspace>(*Workspace::New(dir.path()));
  const std::string want = "not a regular file: " + dir.path() + "/p";
  ReadFile readFile(ws);
  EditFile editFile(ws);
  WriteFile writeFile(ws);
  EXPECT_EQ(RunTool(readFile, args({{"path", "p"}})).err, want);
  const std::string edit = args({{"path", "p"}, {"old_string", "a"}, {"new_string", "b"}});
  EXPECT_EQ(RunTool(editFile, edit).err, want);
  EXPECT_EQ(editFile.Preview(Context::Background(), edit).error().Message(), want);
  // The preview shows the write as new; the write itself refuses the FIFO.
  const std::string write = args({{"path", "p"}, {"content", "x"}});
  EXPECT_TRUE(writeFile.Preview(Context::Background(), write).has_value());
  EXPECT_EQ(RunTool(writeFile, write).err, want);
  Search search(ws);
  EXPECT_EQ(RunTool(search, args({{"query", "x"}})).text, "No results.");
}

TEST(Confinement, NamesOf255BytesAreWrittenAndEdited) {
  TempDir dir;
  auto ws = std::shared_ptr<Workspace>(*Workspace::New(dir.path()));
  WriteFile writeFile(ws);
  EditFile editFile(ws);
  for (const size_t len : {240, 250, 255}) {
    SCOPED_TRACE(len);
    const std::string name(len, 'x');
    EXPECT_EQ(RunTool(writeFile, args({{"path", "sub/" + name}, {"content", "one\n"}})).err, "");
    EXPECT_EQ(RunTool(editFile,
                      args({{"path", "sub/" + name}, {"old_string", "one"}, {"new_string", "two"}}))
                  .err,
              "");
    EXPECT_EQ(dir.Read("sub/" + name), "two\n");
  }
}

TEST(Confinement, WalksNameDirectoriesTheyCouldNotOpen) {
  TempDir dir;
  std::string deep;
  for (int i = 0; i < 12; ++i) deep += "d" + std::to_string(i) + "/";
  dir.Write(deep + "needle.txt", "needle\n");
  auto ws = std::shared_ptr<Workspace>(*Workspace::New(dir.path()));

  // In a child with few descriptors left, so the deep levels cannot be
  // opened; the results must say so rather than read "No results.".
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipeFds[0]);
    int open = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++open;
    }
    const rlimit lim{static_cast<rlim_t>(open + 4), static_cast<rlim_t>(open + 4)};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    Find find(ws);
    Search search(ws);
    const std::string out = RunTool(find, args({{"name", "needle"}})).text + "\n--\n" +
                            RunTool(search, args({{"query", "needle"}})).text;
    (void)!::write(pipeFds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const size_t sep = out.find("\n--\n");
  ASSERT_NE(sep, std::string::npos) << out;
  for (const std::string& part : {out.substr(0, sep), out.substr(sep + 4)}) {
    EXPECT_NE(part.find("(could not open d0/"), std::string::npos) << part;
    EXPECT_NE(part.find("too many open files)"), std::string::npos) << part;
  }
}

TEST(Confinement, HugeIntegersAreClampedOrRefusedByName) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 150; ++i) lines += "match\n";
  dir.Write("f.txt", lines);
  auto ws = std::shared_ptr<Workspace>(*Workspace::New(dir.path()));
  Search search(ws);
  PrintTree printTree(ws);
  auto count = [](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n') + (text.empty() ? 0 : 1);
  };
  // Beyond the integer range: refused with the argument's name, never wrapped
  // to a negative count that would read as the default.
  for (const char* big : {"9223372036854775808", "18446744073709551615", "1e300"}) {
    SCOPED_TRACE(big);
    const Outcome got =
        RunTool(search, R"({"query":"match","max_results":)" + std::string(big) + "}");
    EXPECT_NE(got.err.find("\"max_results\""), std::string::npos) << got.err;
    EXPECT_EQ(got.text, "");
  }
  // The largest integer is a count like any other: the most a search returns.
  const Outcome most = RunTool(search, R"({"query":"match","max_results":9223372036854775807})");
  EXPECT_EQ(count(most.text), kSearchMaxResults) << most.err;
  // A depth beyond the integer range is refused with its name, not wrapped.
  const Outcome tree = RunTool(printTree, R"({"path":".","depth":18446744073709551615})");
  EXPECT_NE(tree.err.find("\"depth\""), std::string::npos) << tree.err;
}

}  // namespace
}  // namespace nimbrel::tools
