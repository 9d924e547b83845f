#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/channel.h"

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

TEST(Context, DeadlineEndsWithDeadlineError) {
  Ctx ctx = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
  Ctx child = Context::WithCancel(ctx);
  EXPECT_TRUE(child->Err()->Is(ErrKind::kDeadlineExceeded));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  Ctx ctx = Context::WithTimeout(Context::Background(), -1ms);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->Err()->Is(ErrKind::kDeadlineExceeded));
}

TEST(Context, DestroyingAPendingDeadlineContextDoesNotWait) {
  auto start = std::chrono::steady_clock::now();
  { Ctx ctx = Context::WithTimeout(Context::Background(), 10s); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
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
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  EXPECT_FALSE(ch.Send(1, ctx.get()));
  canceller.join();

  std::thread leaver([&] {
    std::this_thread::sleep_for(20ms);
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
  std::this_thread::sleep_for(20ms);
  ctx->Cancel();
  abandoned.get_future().wait();
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  producer.join();
}

}  // namespace
}  // namespace nimbrel
