// The agent over the real Ollama client against the stand-in server: a call
// the model writes as text is run and answered, the warm start is sent once
// and never delays construction, and /compact's request and history.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/compact.h"
#include "agent/fakes.h"
#include "backend/ollama.h"
#include "base/json.h"
#include "support/ollama_standin.h"
#include "support/temp_dir.h"
#include "tools/file_tools.h"
#include "tools/workspace.h"

namespace nimbrel::agent {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::OllamaStandin;
using nimbrel::testing::StandinModel;
using nimbrel::testing::StandinReply;
using testing::FakeApprover;
using testing::RecordingStore;
using testing::RecordingUI;

class StandinTurn : public ::testing::Test {
 protected:
  // The server offers one model with a context length of 40960, while the settings ask for 8192.
  // Only read_file is registered, over a.txt holding "alpha\n".
  StandinTurn() {
    StandinModel m;
    m.Name = "qwen3:8b";
    m.Family = "qwen3";
    m.ContextLength = "40960";
    standin.SetModels({m});
    dir.Write("a.txt", "alpha\n");
    settings->Backend.Url = standin.URL();
    settings->Backend.Model = "qwen3:8b";
    settings->Backend.CtxSize = 8192;
    auto ws = tools::Workspace::New(dir.path());
    EXPECT_TRUE(ws);
    registry->Register(std::make_shared<tools::ReadFile>(*ws));
  }

  // Each agent gets its own client at the server's URL, and the server records the requests of all
  // of them in one list.
  std::unique_ptr<Agent> make() {
    return std::make_unique<Agent>(
        backend::NewOllama(standin.URL()), registry, std::make_shared<FakeApprover>(), ui, settings,
        std::make_shared<RecordingStore>(), std::vector<std::string>{}, dir.path(), nullptr);
  }

  // The messages of a recorded chat request: "role:content" each.
  static std::vector<std::string> messages(const std::string& body) {
    std::vector<std::string> out;
    // A body that does not parse falls back to an empty Json instead of throwing.
    json::Json doc = json::Parse(body).value_or(json::Json());
    for (const json::Json& m : doc["messages"]) {
      std::string line = m["role"].get<std::string>() + ":" + m["content"].get<std::string>();
      // Tool calls are appended in dump form, so an assistant turn that only calls tools reads
      // "assistant: calls:[...]".
      if (m.contains("tool_calls")) line += " calls:" + m["tool_calls"].dump();
      out.push_back(line);
    }
    return out;
  }

  nimbrel::testing::TempDir dir;
  OllamaStandin standin;
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
  std::shared_ptr<config::Settings> settings = std::make_shared<config::Settings>();
  std::shared_ptr<tools::Registry> registry = std::make_shared<tools::Registry>();
};

// The first answer arrives in two pieces as JSON text naming read_file, not as a native call. The
// agent must turn it into a real call. The second request then carries an assistant message with
// empty content and a proper tool_calls entry, followed by the tool's output "alpha\n" tagged with
// tool_name. The Done line shows the counts of the last reply, 160/4, and the reported window is
// the settings' 8192, not the model's 40960.
TEST_F(StandinTurn, ACallWrittenAsTextReadsTheFileAndTheResultGoesBack) {
  standin.QueueReply(nimbrel::testing::TextReply(
      {R"({"name": "read_file", )", R"("arguments": {"path": "a.txt"}})"}, 120, 20));
  standin.QueueReply(nimbrel::testing::TextReply({"It says alpha."}, 160, 4));
  auto a = make();
  ASSERT_TRUE(a->Run(Context::Background(), "what is in a.txt?"));

  const std::vector<nimbrel::testing::RecordedRequest> chats = standin.Requests("/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  const std::vector<std::string> second = messages(chats[1].Body);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[1], "user:what is in a.txt?");
  EXPECT_EQ(second[2],
            R"(assistant: calls:[{"function":{"arguments":{"path":"a.txt"},"name":"read_file"}}])");
  EXPECT_EQ(second[3], "tool:alpha\n");
  EXPECT_EQ(json::Parse(chats[1].Body).value_or(json::Json())["messages"][3]["tool_name"],
            "read_file");
  EXPECT_EQ(ui->calls.back(), "Done 160/4");
  ASSERT_TRUE(ui->lastUsage);
  EXPECT_EQ(ui->lastUsage->Window, 8192);
  EXPECT_EQ(ui->lastUsage->EvalDuration, 1745010230ns);
}

// Only two requests are made, /api/generate and then /api/chat, so the warm start is sent once and
// the chat comes after it. The generate body carries the model, num_ctx from the settings, and
// stream false.
TEST_F(StandinTurn, WarmStartIsSentOnceWithTheWindowAndDelaysNothingButTheFirstChat) {
  // The load takes long; the agent is built at once and the first turn's
  // chat follows the load instead of running beside it.
  StandinModel m;
  m.Name = "qwen3:8b";
  m.LoadDelay = 300ms;
  standin.SetModels({m});
  standin.QueueReply(nimbrel::testing::TextReply({"hi"}));
  auto a = make();
  ASSERT_TRUE(a->Run(Context::Background(), "hello"));

  const std::vector<nimbrel::testing::RecordedRequest> all = standin.Requests();
  std::vector<std::string> paths;
  for (const auto& r : all) paths.push_back(r.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/generate", "/api/chat"}));
  EXPECT_EQ(all[0].Body, R"({"model":"qwen3:8b","options":{"num_ctx":8192},"stream":false})");
  EXPECT_FALSE(a->WarmStartError());
}

// With no models on the server the warm start gets a 404. AwaitStartup still succeeds, the
// server's text is kept in WarmStartError, and the UI receives no calls.
TEST_F(StandinTurn, AFailedWarmStartShowsOnlyInTheAgentsReport) {
  standin.SetModels({});  // the server does not know the model
  auto a = make();
  ASSERT_TRUE(a->AwaitStartup(Context::Background()));
  ASSERT_TRUE(a->WarmStartError());
  EXPECT_EQ(a->WarmStartError()->Message(),
            R"(ollama returned 404 Not Found: {"error":"model 'qwen3:8b' not found"})");
  EXPECT_TRUE(ui->calls.empty());
}

// In this history, "second" and "two" come to 9 characters, within KeepRecentChars of 10, while
// adding "first" and "one" would make 17. So only the first turn is summarized. The summary is a
// third chat with the summarizing instruction as the system message, the old turn as "User: ...
// Assistant: ..." text, and no tools. The history then holds the summary at index 1, behind
// summaryPrefix, followed by the kept turn.
TEST_F(StandinTurn, CompactSendsTheSummaryRequestAndKeepsTheLastTurn) {
  standin.QueueReply(nimbrel::testing::TextReply({"one"}));
  standin.QueueReply(nimbrel::testing::TextReply({"two"}));
  standin.QueueReply(nimbrel::testing::TextReply({"They said first."}));
  auto a = make();
  a->KeepRecentChars = 10;
  ASSERT_TRUE(a->Run(Context::Background(), "first"));
  ASSERT_TRUE(a->Run(Context::Background(), "second"));
  Result<bool> r = a->Compact(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);

  const std::vector<nimbrel::testing::RecordedRequest> chats = standin.Requests("/api/chat");
  ASSERT_EQ(chats.size(), 3u);
  const std::vector<std::string> summary = messages(chats[2].Body);
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0], "system:" + std::string(summarizeInstruction));
  EXPECT_EQ(summary[1], "user:User: first\n\nAssistant: one\n\n");
  EXPECT_FALSE(json::Parse(chats[2].Body).value_or(json::Json()).contains("tools"));

  std::vector<backend::Message> h = a->History();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[1].Content, std::string(summaryPrefix) + "They said first.");
  EXPECT_EQ(h[2].Content, "second");
  EXPECT_EQ(h[3].Content, "two");
}

}  // namespace
}  // namespace nimbrel::agent
