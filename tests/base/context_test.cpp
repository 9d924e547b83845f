#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenAndRunsCallbacks) {
  Ctx root = Context::Background();
  Ctx parent = Context::WithCancel(root);
  Ctx child = Context::WithCancel(parent);
  std::atomic<int> fired = 0;
  child->OnDone([&] { ++fired; });
  EXPECT_FALSE(child->Done());
  parent->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err()->Message(), "context canceled");
  EXPECT_TRUE(child->Err()->Is(ErrKind::kCanceled));
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(root->Done());
  // A callback registered after the fact runs at once.
  child->OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, DeadlineEndsWithDeadlineErrorAndRunsCallbacksUnwatched) {
  FakeClock clock;
  Ctx ctx = Context::WithTimeout(Context::Background(), 20ms, &clock);
  int fired = 0;
  ctx->OnDone([&] { ++fired; });
  clock.Advance(19ms);
  EXPECT_FALSE(ctx->Done());
  clock.Advance(1ms);
  // Nobody waited: the deadline alone ended it and woke the callback.
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
  Ctx child = Context::WithCancel(ctx);
  EXPECT_TRUE(child->Err()->Is(ErrKind::kDeadlineExceeded));
}

TEST(Context, EarlierDeadlineWinsAndChildrenUseTheParentsClock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds parent, child, advance;
    bool parentDone, childDone;
  };
  const Case kCases[] = {
      {"child earlier", 100ms, 10ms, 10ms, false, true},
      {"parent earlier", 10ms, 100ms, 10ms, true, true},
      {"neither yet", 100ms, 50ms, 49ms, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Ctx parent = Context::WithTimeout(Context::Background(), c.parent, &clock);
    Ctx child = Context::WithTimeout(parent, c.child);  // the parent's fake clock
    clock.Advance(c.advance);
    EXPECT_EQ(parent->Done(), c.parentDone);
    EXPECT_EQ(child->Done(), c.childDone);
    if (c.childDone) {
      EXPECT_TRUE(child->Err()->Is(ErrKind::kDeadlineExceeded));
    }
  }
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  Ctx ctx = Context::WithTimeout(Context::Background(), -1ms);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->Err()->Is(ErrKind::kDeadlineExceeded));
}

TEST(Context, DestroyedOrCancelledContextLeavesNoTimer) {
  FakeClock clock;
  { Ctx ctx = Context::WithTimeout(Context::Background(), 10s, &clock); }
  EXPECT_EQ(clock.Pending(), 0u);
  Ctx ctx = Context::WithTimeout(Context::Background(), 10s, &clock);
  ctx->Cancel();
  clock.Advance(10s);
  EXPECT_EQ(ctx->Err()->Message(), "context canceled");
}

TEST(Context, WaitForEndsAtTheDeadlineOrTheTimeoutOnTheClock) {
  FakeClock clock;
  Ctx ctx = Context::WithTimeout(Context::Background(), 30ms, &clock);
  std::promise<bool> first, second;
  std::thread waiter([&] {
    first.set_value(ctx->WaitFor(10ms));  // the timeout comes first
    second.set_value(ctx->WaitFor(1h));   // the deadline comes first
  });
  // The waiter's own timer joins the deadline's once it is waiting.
  auto waiting = [&] {
    while (clock.Pending() < 2) std::this_thread::yield();
  };
  waiting();
  clock.Advance(10ms);
  EXPECT_FALSE(first.get_future().get());
  waiting();
  clock.Advance(20ms);
  EXPECT_TRUE(second.get_future().get());
  waiter.join();
}

TEST(Context, RealDeadlinesShareOneTimerAndFireWithoutWaiters) {
  // Many pending deadlines on the real clock: each still fires on its own.
  std::vector<Ctx> ctxs;
  for (int i = 0; i < 50; ++i) ctxs.push_back(Context::WithTimeout(Context::Background(), 1ms));
  Ctx never = Context::WithTimeout(Context::Background(), 1h);
  for (const Ctx& c : ctxs) {
    c->Wait();
    EXPECT_TRUE(c->Err()->Is(ErrKind::kDeadlineExceeded));
  }
  EXPECT_FALSE(never->Done());
}

TEST(Channel, HandsOverInOrderAndCloses) {
  Channel<int> ch;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ch.Receive(), i);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  producer.join();
}

TEST(Channel, SendIsAbandonedWhenContextEndsOrReceiverLeaves) {
  Channel<int> ch;
  Ctx ctx = Context::WithCancel(Context::Background());
  // Each ending comes while the send is known to wait for the receiver.
  std::thread canceller([&] {
    ch.WaitForSender();
    ctx->Cancel();
  });
  EXPECT_FALSE(ch.Send(1, ctx.get()));
  canceller.join();

  std::thread leaver([&] {
    ch.WaitForSender();
    ch.ReceiverGone();
  });
  EXPECT_FALSE(ch.Send(2));
  leaver.join();
}

TEST(Channel, ASendAfterAnAbandonedOneIsStillHandedOver) {
  // An interrupted stream abandons an ordinary event, then hands over its
  // error; the error must reach the reader, not wait for ever.
  Channel<int> ch;
  Ctx ctx = Context::WithCancel(Context::Background());
  std::promise<void> abandoned;
  std::thread producer([&] {
    EXPECT_FALSE(ch.Send(1, ctx.get()));  // nobody reads; abandoned on cancel
    abandoned.set_value();
    EXPECT_TRUE(ch.Send(2));
    ch.Close();
  });
  ch.WaitForSender();
  ctx->Cancel();
  abandoned.get_future().wait();
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  producer.join();
}

}  // namespace
}  // namespace nimbrel
