/*
 * Checks that the REPL writes the terminal-clearing sequence only when standard output is a
 * terminal, and then only once, at startup. StdoutRedirect points the process's standard output
 * descriptor at a file or a pseudo-terminal for one scope. Output the REPL writes to std::cout
 * therefore lands where each test can read it back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "shell/repl.h"
#include "shell/shell_fakes.h"
#include "support/temp_dir.h"

namespace nimbrel::shell {
namespace {

using nimbrel::testing::TempDir;
using testing::FakeAgent;
using testing::PipedReader;

const std::string kClear = "\x1b[H\x1b[2J\x1b[3J";

// clearScreen writes only when the output is standard output on a terminal.
class StdoutRedirect {
 public:
  // Both stream layers are flushed before the swap, so output buffered earlier goes to the old
  // descriptor rather than the new one.
  explicit StdoutRedirect(int fd) {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  // Flushing before restoring pushes what the REPL wrote into the redirected target before the
  // saved descriptor replaces it.
  ~StdoutRedirect() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST(ClearScreen, NoClearingSequenceWhenStandardOutputIsAFile) {
  TempDir dir;
  const std::string path = dir / "out.txt";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  FakeAgent ag;
  std::ostringstream readerOut;
  {
    StdoutRedirect redirect(fd);
    PipedReader in("hello\n", readerOut);
    New(ag, *in, std::cout)->Run([] { return "B"; });
  }
  close(fd);
  // With a plain file as output, the captured text starts directly with the banner and holds no
  // clearing bytes.
  EXPECT_EQ(dir.Read("out.txt"), "B\n\n\n\n");
}

TEST(ClearScreen, ClearsTheTerminalAtStart) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  std::string seen;
  // Drains the terminal so that writes never block; ends when it is closed.
  std::thread drain([master, &seen] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return;
      seen.append(buf, static_cast<size_t>(n));
    }
  });
  FakeAgent ag;
  std::ostringstream readerOut;
  {
    StdoutRedirect redirect(slave);
    PipedReader in("/banner\n", readerOut);
    New(ag, *in, std::cout)->Run([] { return "B"; });
  }
  // Closing the slave side makes the drain thread's read on the master return zero or an error, so
  // join does not wait forever.
  close(slave);
  drain.join();
  close(master);
  // Once, at the very start; /banner does not clear.
  EXPECT_TRUE(seen.starts_with(kClear + "B\r\n")) << seen;
  // Searching from position 1 skips the sequence at the start, so any second clear fails the test.
  EXPECT_EQ(seen.find(kClear, 1), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::shell
