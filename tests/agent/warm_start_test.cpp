// Warm start: the agent asks the server to load the model with the window
// chats will ask for, once at start and once per model switch, on its
// background thread; a failure is kept for /context and shown nowhere else.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/agent.h"
#include "agent/fakes.h"
#include "support/temp_dir.h"

namespace nimbrel::agent {
namespace {

using testing::FakeApprover;
using testing::FakeBackend;
using testing::FakeLoadingBackend;
using testing::RecordingStore;
using testing::RecordingUI;
using testing::TextReply;

class WarmStart : public ::testing::Test {
 protected:
  WarmStart() {
    settings->Backend.Model = "m1";
    be->windows["m1"] = 4096;
    be->windows["m2"] = 32000;
  }

  // An agent whose start-up work has begun, as the shell begins it once the
  // prompt is up.
  std::unique_ptr<Agent> make() {
    auto a = std::make_unique<Agent>(
        be, std::make_shared<tools::Registry>(), std::make_shared<FakeApprover>(), ui, settings,
        std::make_shared<RecordingStore>(), std::vector<std::string>{}, dir.path(),
        [](const std::string&) { return std::make_shared<FakeBackend>(); });
    a->BeginStartup();
    return a;
  }

  // "model num_ctx" per load.
  std::vector<std::string> loads() {
    std::vector<std::string> out;
    for (const FakeLoadingBackend::Load& l : be->Loads()) {
      std::string ctx = "-";
      if (l.Options) {
        if (auto it = l.Options->find("num_ctx"); it != l.Options->end()) ctx = it->second;
      }
      out.push_back(l.Model + " " + ctx);
    }
    return out;
  }

  nimbrel::testing::TempDir dir;
  std::shared_ptr<FakeLoadingBackend> be = std::make_shared<FakeLoadingBackend>();
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
  std::shared_ptr<config::Settings> settings = std::make_shared<config::Settings>();
};

// Nothing is asked of the server while the first prompt is being drawn: the
// work waits for BeginStartup (or the first turn, which waits for it).
TEST_F(WarmStart, NothingIsAskedBeforeTheStartupBegins) {
  Agent a(be, std::make_shared<tools::Registry>(), std::make_shared<FakeApprover>(), ui, settings,
          std::make_shared<RecordingStore>(), std::vector<std::string>{}, dir.path(), nullptr);
  EXPECT_TRUE(loads().empty());
  EXPECT_EQ(a.MaxContextTokens(), 0);
  a.BeginStartup();
  a.BeginStartup();  // once only
  ASSERT_TRUE(a.AwaitStartup(Context::Background()));
  EXPECT_EQ(loads(), (std::vector<std::string>{"m1 4096"}));
  EXPECT_EQ(a.MaxContextTokens(), 4096);
}

TEST_F(WarmStart, OnceAtStartAndOncePerModelSwitchWithTheWindow) {
  auto a = make();
  ASSERT_TRUE(a->AwaitStartup(Context::Background()));
  EXPECT_EQ(loads(), (std::vector<std::string>{"m1 4096"}));

  ASSERT_TRUE(a->SetModel(Context::Background(), "m2"));
  ASSERT_TRUE(a->AwaitStartup(Context::Background()));
  EXPECT_EQ(loads(), (std::vector<std::string>{"m1 4096", "m2 32000"}));

  // A configured window is the one loaded with.
  settings->Backend.CtxSize = 2048;
  ASSERT_TRUE(a->SetModel(Context::Background(), "m1"));
  ASSERT_TRUE(a->AwaitStartup(Context::Background()));
  EXPECT_EQ(loads().back(), "m1 2048");

  // A server switch is completed by the model choice, which warms.
  ASSERT_TRUE(a->SetBackend("http://127.0.0.1:2"));
  ASSERT_TRUE(a->AwaitStartup(Context::Background()));
  EXPECT_EQ(loads().size(), 3u);
  EXPECT_TRUE(ui->calls.empty());
  EXPECT_FALSE(a->WarmStartError());
}

TEST_F(WarmStart, FailureIsSilentUntilAskedAndClearedByTheNextWarmStart) {
  bool fail = true;
  be->onLoad = [&fail](const Ctx&, const std::string&) -> Result<void> {
    if (fail) return Fail("ollama returned 500 Internal Server Error: out of memory");
    return {};
  };
  auto a = make();
  ASSERT_TRUE(a->AwaitStartup(Context::Background()));
  ASSERT_TRUE(a->WarmStartError());
  EXPECT_EQ(a->WarmStartError()->Message(),
            "ollama returned 500 Internal Server Error: out of memory");
  EXPECT_TRUE(ui->calls.empty());

  fail = false;
  ASSERT_TRUE(a->SetModel(Context::Background(), "m2"));
  ASSERT_TRUE(a->AwaitStartup(Context::Background()));
  EXPECT_FALSE(a->WarmStartError());
}

TEST_F(WarmStart, ASwitchCancelsAHangingWarmStartWithoutCallingItAFailure) {
  std::promise<void> started;
  be->onLoad = [&started](const Ctx& ctx, const std::string& model) -> Result<void> {
    if (model == "m1") {
      started.set_value();
      ctx->Wait();  // a server that never finishes loading
      return Fail(*ctx->Err());
    }
    return {};
  };
  auto a = make();  // returns while the load hangs
  started.get_future().wait();
  ASSERT_TRUE(a->SetModel(Context::Background(), "m2"));
  ASSERT_TRUE(a->AwaitStartup(Context::Background()));
  EXPECT_FALSE(a->WarmStartError());
  EXPECT_EQ(loads(), (std::vector<std::string>{"m1 4096", "m2 32000"}));
}

// The chat would wait for the same load on the server: the turn waits for
// the warm start instead of sending a request beside it.
TEST_F(WarmStart, TheFirstTurnNeverOverlapsTheLoad) {
  std::promise<void> loaded;
  std::shared_future<void> done = loaded.get_future().share();
  be->onLoad = [done](const Ctx&, const std::string&) -> Result<void> {
    done.wait();
    return {};
  };
  bool overlapped = false;
  be->onChat = [this, &overlapped](const Ctx&, const backend::ChatRequest&) {
    overlapped = overlapped || be->Loading();
  };
  be->replies.push_back(TextReply("hello"));
  auto a = make();  // construction does not wait for the load
  std::thread turn([&] { EXPECT_TRUE(a->Run(Context::Background(), "hi")); });
  loaded.set_value();
  turn.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(be->Requests().size(), 1u);
}

TEST_F(WarmStart, ABackendThatCannotLoadIsNotAFailure) {
  auto plain = std::make_shared<FakeBackend>();
  plain->windows["m1"] = 4096;
  Agent a(plain, std::make_shared<tools::Registry>(), std::make_shared<FakeApprover>(), ui,
          settings, std::make_shared<RecordingStore>(), {}, dir.path(), nullptr);
  ASSERT_TRUE(a.AwaitStartup(Context::Background()));
  EXPECT_FALSE(a.WarmStartError());
}

}  // namespace
}  // namespace nimbrel::agent
