#include "shell/interrupt_posix.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>

#include "shell/repl.h"
#include "shell/shell_fakes.h"

namespace nimbrel::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::PipedReader;

// Generous: a cancel that works arrives in microseconds.
constexpr auto kPatience = 10s;

sighandler_t currentHandler() {
  struct sigaction sa {};
  sigaction(SIGINT, nullptr, &sa);
  return sa.sa_handler;
}

TEST(Interrupt, CancelsOnlyTheRunningTurn) {
  ASSERT_EQ(currentHandler(), SIG_DFL);
  FakeAgent ag;
  std::ostringstream out, err;
  bool secondCancelled = true;
  ag.onRun = [&](const Ctx& ctx, const std::string& line) -> Result<void> {
    EXPECT_NE(currentHandler(), SIG_DFL);
    if (line == "long reply") {
      // Three presses of Ctrl+C: the first cancels, the others are absorbed.
      raise(SIGINT);
      raise(SIGINT);
      raise(SIGINT);
      if (!ctx->WaitFor(kPatience)) return Fail("not cancelled");
      return Fail(*ctx->Err());
    }
    // Nothing left over from the earlier turn cancels this one.
    secondCancelled = ctx->WaitFor(200ms);
    return {};
  };
  PipedReader in("long reply\nnext\n", out);
  New(ag, *in, out, {}, {.Err = &err})->Run([] { return "B"; });

  EXPECT_EQ(ag.runs, (std::vector<std::string>{"long reply", "next"}));
  EXPECT_EQ(err.str(), "\nturn error: context canceled\n");
  EXPECT_FALSE(secondCancelled);
  // Between turns the signal has its usual disposition again.
  EXPECT_EQ(currentHandler(), SIG_DFL);
}

TEST(Interrupt, WatcherEndsWithItsContext) {
  Ctx ctx = Context::WithCancel(Context::Background());
  {
    InterruptWatcher watcher(ctx);
    EXPECT_NE(currentHandler(), SIG_DFL);
    ctx->Cancel();
  }
  EXPECT_EQ(currentHandler(), SIG_DFL);

  // Destroyed while the context is still live: the watcher stops anyway and
  // the context is left alone.
  Ctx live = Context::WithCancel(Context::Background());
  { InterruptWatcher watcher(live); }
  EXPECT_FALSE(live->Done());
  EXPECT_EQ(currentHandler(), SIG_DFL);
}

TEST(Interrupt, RestoresAHandlerThatWasThere) {
  struct sigaction mine {
  }, old{};
  mine.sa_handler = SIG_IGN;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &mine, &old), 0);
  Ctx ctx = Context::WithCancel(Context::Background());
  {
    InterruptWatcher watcher(ctx);
    raise(SIGINT);
    EXPECT_TRUE(ctx->WaitFor(kPatience));
    watcher.unregister();
    EXPECT_EQ(currentHandler(), SIG_IGN);
  }
  sigaction(SIGINT, &old, nullptr);
}

// Ctrl+C between two waits of the interactive program: absorbed, and it
// cancels nothing that starts later.
TEST(Interrupt, AbsorbedBetweenWaits) {
  {
    InterruptAbsorber absorber;
    EXPECT_NE(currentHandler(), SIG_DFL);
    raise(SIGINT);  // with the usual disposition, the end of this test program
    Ctx ctx = Context::WithCancel(Context::Background());
    {
      InterruptWatcher watcher(ctx);
      EXPECT_FALSE(ctx->WaitFor(200ms));
    }
    raise(SIGINT);  // the watcher gave the absorber's handler back
  }
  EXPECT_EQ(currentHandler(), SIG_DFL);
}

}  // namespace
}  // namespace nimbrel::shell
