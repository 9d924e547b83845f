/*
 * Tests switching models and backends on the Agent: the start-up save and window lookup, the
 * /model command, SetModel, SetBackend, and the model-listing and window queries. The fixture's
 * backend is a listing fake with windows for m1 (4096) and m2 (32000). The factory records each
 * URL and always returns the same second fake, next, so a test can tell which backend served a
 * request. The recording store lets tests check both what was saved and how many saves happened.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.h"
#include "agent/fakes.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace nimbrel::agent {
namespace {

using testing::FakeApprover;
using testing::FakeBackend;
using testing::FakeListingBackend;
using testing::RecordingStore;
using testing::RecordingUI;
using testing::TextReply;
using Strings = std::vector<std::string>;

class ModelSwitching : public ::testing::Test {
 protected:
  ModelSwitching() {
    settings->Backend.Url = "http://127.0.0.1:11434";
    settings->Backend.Model = "m1";
    be->windows["m1"] = 4096;
    be->windows["m2"] = 32000;
  }

  // Each agent gets an empty tool registry, a fresh approver and no instruction strings, so
  // histories hold only the system prompt.
  std::unique_ptr<Agent> make() {
    auto a = std::make_unique<Agent>(be, std::make_shared<tools::Registry>(),
                                     std::make_shared<FakeApprover>(), ui, settings, store,
                                     Strings{}, dir.path(), [this](const std::string& url) {
                                       factoryUrls.push_back(url);
                                       return next;
                                     });
    // The start-up work (save, window lookup) is done before a test looks.
    EXPECT_TRUE(a->AwaitStartup(Context::Background()));
    return a;
  }

  // The settings as last saved.
  json::Json saved() { return store->Saved(); }

  nimbrel::testing::TempDir dir;
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<FakeListingBackend> be = std::make_shared<FakeListingBackend>();
  std::shared_ptr<FakeBackend> next = std::make_shared<FakeBackend>();
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
  std::shared_ptr<config::Settings> settings = std::make_shared<config::Settings>();
  Strings factoryUrls;
};

// Start-up performs one lookup, for m1 and under a deadline, and saves both the model and the URL.
TEST_F(ModelSwitching, StartSavesTheSettingsAndLooksUpTheWindow) {
  auto a = make();
  EXPECT_EQ(a->MaxContextTokens(), 4096);
  EXPECT_EQ(be->contextLookups, Strings{"m1"});
  EXPECT_EQ(be->lookupHadDeadline, std::vector<bool>{true});
  EXPECT_EQ(saved()["backend"]["model"], "m1");
  EXPECT_EQ(saved()["backend"]["url"], "http://127.0.0.1:11434");
}

TEST_F(ModelSwitching, ConfiguredWindowSkipsTheLookup) {
  // A configured CtxSize wins: start-up skips the lookup, and the window stays 32768 after a
  // switch. The single m2 lookup is only the availability check.
  settings->Backend.CtxSize = 32768;
  auto a = make();
  EXPECT_EQ(a->MaxContextTokens(), 32768);
  EXPECT_TRUE(be->contextLookups.empty());
  ASSERT_TRUE(a->ModelCommand(Context::Background(), "/model m2"));
  EXPECT_EQ(a->MaxContextTokens(), 32768);
  EXPECT_EQ(be->contextLookups, Strings{"m2"});  // only the availability check
  EXPECT_EQ(saved()["backend"]["model"], "m2");
}

TEST_F(ModelSwitching, FailedLookupKeepsTheWindow) {
  auto a = make();
  // SetModel does no availability check: "unknown" is taken and saved, and the failed window
  // lookup leaves 4096 in place.
  ASSERT_TRUE(a->SetModel(Context::Background(), "unknown"));
  EXPECT_EQ(a->MaxContextTokens(), 4096);
  EXPECT_EQ(a->CurrentModel(), "unknown");
  EXPECT_EQ(saved()["backend"]["model"], "unknown");
}

TEST_F(ModelSwitching, ModelAloneShowsTheCurrentModel) {
  auto a = make();
  const size_t before = store->Saves();
  // A bare command, a whitespace-only one and an empty line all just report the model. No lookup
  // beyond start-up's and no save happens.
  for (const char* line : {"/model", "/model   ", ""}) {
    SCOPED_TRACE(line);
    ui->calls.clear();
    ASSERT_TRUE(a->ModelCommand(Context::Background(), line));
    EXPECT_EQ(ui->calls, Strings{"ToolResult /model|Current model: m1|-"});
  }
  EXPECT_EQ(be->contextLookups.size(), 1u);
  EXPECT_EQ(store->Saves(), before);
}

TEST_F(ModelSwitching, ModelCommandSwitchesAndSaves) {
  auto a = make();
  // The extra space before the name is skipped and words after it are ignored. The three lookups
  // are start-up's m1, then m2's availability check and m2's window.
  ASSERT_TRUE(a->ModelCommand(Context::Background(), "/model  m2 extra words"));
  EXPECT_EQ(ui->calls, Strings{"ToolResult /model|Model changed to: m2|-"});
  EXPECT_EQ(a->CurrentModel(), "m2");
  EXPECT_EQ(a->MaxContextTokens(), 32000);
  // Asked twice: once to check the model exists, once for the window.
  EXPECT_EQ(be->contextLookups, (Strings{"m1", "m2", "m2"}));
  EXPECT_EQ(saved()["backend"]["model"], "m2");

  // The next turn goes to the new model with the new window.
  be->replies.push_back(TextReply("hi"));
  ASSERT_TRUE(a->Run(Context::Background(), "x"));
  EXPECT_EQ(be->requests.back().Model, "m2");
  EXPECT_EQ(be->requests.back().Options, (backend::Options{{"num_ctx", "32000"}}));
}

TEST_F(ModelSwitching, UnknownModelIsRefusedWithNothingChanged) {
  auto a = make();
  const size_t before = store->Saves();
  // The lookup's error is wrapped as "model <name> not available: ". Model, window, saves and UI
  // are all left untouched.
  Result<void> r = a->ModelCommand(Context::Background(), "/model nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(model nope not available: model "nope" not found)");
  EXPECT_EQ(a->CurrentModel(), "m1");
  EXPECT_EQ(a->MaxContextTokens(), 4096);
  EXPECT_EQ(store->Saves(), before);
  EXPECT_TRUE(ui->calls.empty());
}

TEST_F(ModelSwitching, AvailabilityCheckRunsUnderTheCallersContext) {
  auto a = make();
  Ctx ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  // An already-cancelled caller context makes the check fail with "context canceled". The lookup
  // still carried a deadline, so one is added on top of the caller's context.
  Result<void> r = a->ModelCommand(ctx, "/model m2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "model m2 not available: context canceled");
  EXPECT_EQ(be->lookupHadDeadline.back(), true);
  EXPECT_EQ(a->CurrentModel(), "m1");
}

TEST_F(ModelSwitching, UnsavableSettingsAreReported) {
  auto a = make();
  // With saving failing, SetModel still switches in memory but returns the save error before the
  // window is refreshed. ModelCommand reports the change and then returns the same error, and
  // SetBackend updates the URL before failing.
  store->fail = Error("open .nimbrel/settings.json: permission denied");

  Result<void> r = a->SetModel(Context::Background(), "m2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to save settings: ")) << r.error().Message();
  EXPECT_EQ(a->CurrentModel(), "m2");      // switched in memory
  EXPECT_EQ(a->MaxContextTokens(), 4096);  // window not refreshed

  // The command still switches, and says that the choice was not saved.
  ui->calls.clear();
  Result<void> cmd = a->ModelCommand(Context::Background(), "/model m1");
  EXPECT_EQ(ui->calls, Strings{"ToolResult /model|Model changed to: m1|-"});
  ASSERT_FALSE(cmd);
  EXPECT_TRUE(cmd.error().Message().starts_with("failed to save settings: "));

  Result<void> b = a->SetBackend("http://other:1");
  ASSERT_FALSE(b);
  EXPECT_EQ(settings->Backend.Url, "http://other:1");
}

TEST_F(ModelSwitching, SetBackendTrimsSlashesAndKeepsTheConversation) {
  auto a = make();
  be->replies.push_back(TextReply("first answer"));
  ASSERT_TRUE(a->Run(Context::Background(), "first"));

  // Trailing slashes are trimmed, and the factory is called once with the trimmed URL. Model and
  // window carry over. The next turn goes only to next and sends four messages: system prompt,
  // first prompt, first answer, new prompt.
  ASSERT_TRUE(a->SetBackend("http://gpu-box:11434//"));
  EXPECT_EQ(factoryUrls, Strings{"http://gpu-box:11434"});
  EXPECT_EQ(settings->Backend.Url, "http://gpu-box:11434");
  EXPECT_EQ(saved()["backend"]["url"], "http://gpu-box:11434");
  EXPECT_EQ(a->CurrentModel(), "m1");
  EXPECT_EQ(a->MaxContextTokens(), 4096);

  next->replies.push_back(TextReply("second answer"));
  ASSERT_TRUE(a->Run(Context::Background(), "second"));
  ASSERT_EQ(next->requests.size(), 1u);
  EXPECT_EQ(next->requests[0].Messages.size(), 4u);  // system, first turn, new prompt
  EXPECT_EQ(be->requests.size(), 1u);
}

TEST_F(ModelSwitching, ListingAndWindowQueries) {
  backend::ModelInfo info;
  info.Name = "m1";
  be->listing = std::vector<backend::ModelInfo>{info};
  auto a = make();
  Result<std::vector<backend::ModelInfo>> models = a->AvailableModels(Context::Background());
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].Name, "m1");

  // A listing failure is passed through with its message unchanged.
  be->listing = Fail("ollama returned 500 Internal Server Error: boom");
  models = a->AvailableModels(Context::Background());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().Message(), "ollama returned 500 Internal Server Error: boom");

  be->windows["m1"] = 9999;
  // BackendContextLength asks the backend afresh and returns 9999, but leaves the agent's window
  // at 4096.
  Result<int64_t> window = a->BackendContextLength(Context::Background());
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, 9999);
  EXPECT_EQ(a->MaxContextTokens(), 4096);  // only reported

  // After the switch the backend is next, a plain FakeBackend, so listing fails with the
  // unsupported message.
  ASSERT_TRUE(a->SetBackend("http://plain"));  // a backend that cannot list
  models = a->AvailableModels(Context::Background());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().Message(), "this backend does not support listing models");
}

}  // namespace
}  // namespace nimbrel::agent
