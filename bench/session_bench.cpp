// What saving conversations costs: reading back a 10,000-message session (the
// goal is under 200 ms), and one agent turn with and without the journal, run
// side by side in one program so the two read as a ratio on the same machine.
//
//   session_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "backend/types.h"
#include "base/channel.h"
#include "session/journal.h"
#include "support/temp_dir.h"
#include "tools/registry.h"

namespace {

using namespace nimbrel;

// A backend that answers every chat at once with a short text and usage.
class InstantBackend : public backend::Backend {
 public:
  Result<std::unique_ptr<backend::EventStream>> Chat(const Ctx&,
                                                     const backend::ChatRequest&) override {
    auto ch = std::make_shared<Channel<backend::Event>>();
    feeders_.emplace_back([ch] {
      backend::Event text;
      text.Text = "All done: the change is in place.";
      backend::Event done;
      done.Type = backend::EventType::EventDone;
      done.Usage = std::make_shared<backend::Usage>(backend::Usage{1000, 10});
      if (ch->Send(std::move(text))) (void)ch->Send(std::move(done));
      ch->Close();
    });
    return std::make_unique<backend::EventStream>(ch);
  }
  Result<int64_t> ContextLength(const Ctx&, const std::string&) override { return 0; }
  ~InstantBackend() override {
    for (std::thread& t : feeders_) t.join();
  }

 private:
  std::vector<std::thread> feeders_;
};

class SilentUI : public api::UI {
 public:
  void StartThinking() override {}
  void Thinking(const std::string&) override {}
  void Text(const std::string&) override {}
  void StopThinking() override {}
  void ToolCall(const std::string&, const std::string&) override {}
  void ToolResult(const std::string&, const std::string&, const std::optional<Error>&) override {}
  void Notice(const std::string&) override {}
  void Done(std::chrono::nanoseconds, const backend::Usage*) override {}
  void Failed(bool) override {}
  void PrintMarkdown(const std::string&) override {}
  std::string RenderMarkdown(const std::string& t) override { return t; }
  bool ToggleStreaming() override { return false; }
};

class NoStore : public config::SettingsStore {
 public:
  Result<std::shared_ptr<config::Settings>> Load() override {
    return std::make_shared<config::Settings>();
  }
  Result<void> Save(const config::Settings&) override { return {}; }
};

class AllowAll : public agent::Approver {
 public:
  Result<bool> Approve(const Ctx&, const backend::ToolCall&, const std::string&) override {
    return true;
  }
};

void turns(benchmark::State& state, bool keep) {
  testing::TempDir dir;
  auto settings = std::make_shared<config::Settings>();
  settings->Backend.Model = "m";
  settings->Backend.CtxSize = 1 << 20;  // no compaction, no window lookup
  agent::Agent a(std::make_shared<InstantBackend>(), std::make_shared<tools::Registry>(),
                 std::make_shared<AllowAll>(), std::make_shared<SilentUI>(), settings,
                 std::make_shared<NoStore>(), {"rules"}, dir.path(),
                 [](const std::string&) { return nullptr; });
  a.KeepSessions = keep;
  (void)a.AwaitStartup(Context::Background());
  const std::string prompt(400, 'p');
  for (auto _ : state) {
    if (!a.Run(Context::Background(), prompt)) state.SkipWithError("turn failed");
  }
  // Each turn records two messages and one usage line.
  state.counters["messages"] = benchmark::Counter(2 * static_cast<double>(state.iterations()));
}

void BM_TurnWithoutJournal(benchmark::State& state) { turns(state, false); }
void BM_TurnWithJournal(benchmark::State& state) { turns(state, true); }
BENCHMARK(BM_TurnWithoutJournal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnWithJournal)->Unit(benchmark::kMicrosecond);

// A session of 10,000 messages: prompts, answers, tool calls and results of
// a few hundred bytes each, with usage lines, as a long working day writes.
void BM_Resume10000Messages(benchmark::State& state) {
  testing::TempDir dir;
  std::string path;
  {
    auto j =
        session::Journal::Create(dir.path(), session::Header{}, std::chrono::system_clock::now());
    if (!j) return state.SkipWithError("cannot create journal");
    const std::string text(300, 'x');
    for (int i = 0; i < 2500; ++i) {
      (void)(*j)->Message(backend::TextMessage(backend::RoleUser, text), true);
      backend::Message call = backend::TextMessage(backend::RoleAssistant, "");
      call.ToolCalls.push_back(
          {"read_file", R"({"path":"src/some/deeper/file_name.cpp","limit":1.50})"});
      (void)(*j)->Message(call, false);
      backend::Message result = backend::TextMessage(backend::RoleTool, text + text);
      result.ToolName = "read_file";
      (void)(*j)->Message(result, false);
      (void)(*j)->Message(backend::TextMessage(backend::RoleAssistant, text), false);
      (void)(*j)->Usage(backend::Usage{1000 + i, 20});
    }
    path = (*j)->Path();
  }
  for (auto _ : state) {
    Result<session::Loaded> loaded = session::LoadSession(path);
    if (!loaded || loaded->Messages.size() != 10000) state.SkipWithError("resume failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_Resume10000Messages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
