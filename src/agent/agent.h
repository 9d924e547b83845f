#pragma once
// Agent is the conversation engine behind api::Agent. It owns the history
// (a fixed block of system messages, then the turns), runs one turn per
// prompt (expand file references, ask the model, stream its answer to the
// UI, run the tools it calls, ask again up to the iteration limit), condenses
// older turns when the prompt nears the context window, and switches model or
// server on request, saving the settings each time. With KeepSessions set,
// every message, compaction, reply usage and file checkpoint also goes to the
// conversation's journal (session/journal.h), from which a conversation is
// resumed and a turn's file changes are undone.
//
// Construction does no I/O: saving the settings once, asking the server for
// the context window and warming the model (asking the server to load it
// with that window, so the first answer does not wait for the load) run on a
// background thread the agent owns, so the prompt never waits for a slow
// server. A model switch warms the new model on the same thread. A turn
// waits for that work only when it has not finished (the chat would wait for
// the same load on the server), so the two never overlap; the wait ends when
// the turn is cancelled.
//
// A model that writes its tool calls as answer text instead of calling the
// tools has them recognised (text_calls.h) and run as calls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/approver.h"
#include "api/agent.h"
#include "api/ui.h"
#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"
#include "config/settings.h"
#include "session/journal.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace nimbrel::agent {

// The built-in system prompt, the first message of every request. Sent
// exactly as stored.
extern const std::string_view systemPrompt;

// Builds the client for a server address; start-up passes the Ollama client's
// constructor, tests a fake. Used when the user switches servers.
using BackendFactory = std::function<std::shared_ptr<backend::Backend>(const std::string& url)>;

class Agent final : public api::Agent, public tools::FileCheckpointer {
 public:
  // Builds the history from the system prompt and the instruction texts (one
  // system message each, empty ones included) and defaults a non-positive
  // iteration limit to 100 in the shared settings. Then starts the start-up
  // thread: it saves the settings through store (so a defaulted limit reaches
  // the file) and, unless the settings fix ctx_size, looks up the configured
  // model's context window (up to 15 s). Failures there are ignored and leave
  // no window. root is the absolute workspace root prompt references resolve
  // against. Returns at once.
  Agent(std::shared_ptr<backend::Backend> be, std::shared_ptr<const tools::Registry> tools,
        std::shared_ptr<Approver> approver, std::shared_ptr<api::UI> ui,
        std::shared_ptr<config::Settings> settings, std::shared_ptr<config::SettingsStore> store,
        const std::vector<std::string>& agentMds, std::string root, BackendFactory newBackend);
  // Cancels the start-up work when it is still running and joins its thread.
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the start-up work (saving the settings, asking the server for the
  // context window, warming the model) on the background thread; later calls
  // do nothing. The shell calls it once the first prompt is on the screen, so
  // the work never delays it. Main thread.
  void BeginStartup();
  // Blocks until the start-up work has finished (beginning it when nobody
  // has); ctx's error when ctx ends first (the work goes on).
  Result<void> AwaitStartup(const Ctx& ctx);

  // The server's tool-capable models; an error when the backend cannot list.
  Result<std::vector<backend::ModelInfo>> AvailableModels(const Ctx& ctx) override;
  // The server's context window for the current model, only reported.
  Result<int64_t> BackendContextLength(const Ctx& ctx) override;
  std::string CurrentModel() override;
  // Prompt tokens of the latest complete reply; 0 after Reset and after
  // every compaction attempt.
  int64_t LastPromptTokens() override;
  // The context window in use; 0 while none has been determined.
  int64_t MaxContextTokens() override;
  // "/model" shows the current model; "/model NAME" checks that the server
  // knows NAME (up to 20 s under ctx), switches to it and reports the change.
  Result<void> ModelCommand(const Ctx& ctx, const std::string& line) override;
  // Forgets the turns; keeps the system block and the context window.
  void Reset() override;
  // Runs one turn. Waits for unfinished start-up work first, then blocks on
  // the model, the tools and approval questions; cancelling ctx interrupts
  // it (during the start-up wait nothing is recorded). The history is never
  // rolled back.
  Result<void> Run(const Ctx& ctx, const std::string& userInput) override;
  // Switches to a new client for url (trailing "/" removed) and saves the
  // settings; the switch stands even when the save fails. No warm start
  // here: a server switch ends with the choice of a model (SetModel), and
  // loading the old model on the new server first would only compete with
  // loading the chosen one.
  Result<void> SetBackend(const std::string& url) override;
  // Switches the model and saves the settings; then takes the window from
  // the settings' ctx_size when set, else asks the server (up to 15 s under
  // ctx; the old window stays when it cannot say or ctx ends). Unfinished
  // start-up work is cancelled first: its answer would be for the old model.
  // Then warms the new model in the background; returns without waiting.
  Result<void> SetModel(const Ctx& ctx, const std::string& model) override;
  // Waits for unfinished background work like Run, then condenses now.
  Result<bool> Compact(const Ctx& ctx) override;
  std::optional<Error> WarmStartError() override;

  // A copy of the whole history, system block first.
  std::vector<backend::Message> History();

  // The saved conversations of the workspace, newest first.
  std::vector<api::SessionInfo> Sessions() override;
  // Loads the session file at path: the system block stays the current one,
  // every other message, the compaction state and the last prompt size come
  // from the file, and later messages are appended to it. One notice when
  // damaged lines were skipped; a newer format is refused and nothing
  // changes. The last exchanges are printed through the UI.
  Result<void> Resume(const std::string& path) override;
  // The most recent turn with file changes not yet undone, with a diff per
  // file from its content now to what it goes back to.
  Result<api::UndoPlan> PlanUndo() override;
  // Puts back the files of plan that are marked Restore (removing those the
  // turn created), records the undo in the journal and adds a message that
  // tells the model. Files that fail are named in the error; the others
  // stay restored.
  Result<std::string> Undo(const api::UndoPlan& plan) override;
  // The journal in use; empty before the first message of a session.
  std::string SessionPath();

  // tools::FileCheckpointer: called by write_file and edit_file on the main
  // thread while a tool runs (mu_ is not held then).
  Result<void> BeforeChange(const std::string& abs) override;
  void AfterChange(const std::string& abs) override;

  // Keep a journal of every conversation under the workspace root. Set
  // before the first turn only; off in tests that do not look at sessions.
  bool KeepSessions = false;
  // The time a new journal is named after; the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> Now = nullptr;

  // Extra model options merged into every request; "num_ctx" here overrides
  // the context window. Set before the first turn only.
  std::optional<backend::Options> Options;
  // Fraction of the window at which history is condensed; <= 0 means 0.75.
  double CompactThreshold = 0;
  // Bytes of recent history kept verbatim when condensing; <= 0 means 8000.
  int64_t KeepRecentChars = 0;

 private:
  // The request options: Options plus "num_ctx" = the window when one is
  // known (an explicit "num_ctx" in Options wins). Options is not changed.
  std::optional<backend::Options> effectiveOptions() const;
  // After a reply: a notice when the next request will compact (the last
  // prompt reached the threshold and there are turns old enough to
  // condense). Called with mu_ held.
  void warnFullContext();
  // Condenses older turns when the last prompt reached the threshold.
  // Called with mu_ held; reports through UI notices only.
  void maybeCompact(const Ctx& ctx);
  // Replaces the turns before the cut with a model-written summary; true
  // when the history was rebuilt.
  Result<bool> compact(const Ctx& ctx);
  // Options plus "num_ctx" = window when window > 0 (an explicit "num_ctx"
  // in base wins).
  static std::optional<backend::Options> withWindow(const std::optional<backend::Options>& base,
                                                    int64_t window);
  // The window the next request asks for: its "num_ctx", 0 when none.
  int64_t requestWindow() const;
  std::shared_ptr<backend::Backend> currentBackend();
  // Appends m to the history and records it in the journal (started on the
  // first message). Called with mu_ held.
  void record(backend::Message m, bool prompt = false);
  // The journal, started when there is none yet; null when sessions are not
  // kept or it cannot be written (reported once). Main thread.
  session::Journal* journal();
  // Reports a failed journal write once per journal.
  void journalFailed(const Error& e);
  // Runs work on the background thread; no background work may be running
  // (stopStartup first). AwaitStartup waits for it.
  void startBackground(std::function<void()> work);
  // The start-up thread's work.
  void startup(config::Settings snapshot, std::shared_ptr<backend::Backend> be);
  // Asks be to load model with options (background thread only); a failure
  // other than a cancel from stopStartup is kept for WarmStartError.
  void warmUp(const std::shared_ptr<backend::Backend>& be, const std::string& model,
              const std::optional<backend::Options>& options);
  // Cancels the background work (or drops the start-up work not yet begun)
  // and waits for its thread to end.
  void stopStartup();
  // SetModel's work with mu_ held.
  Result<void> setModelLocked(const Ctx& ctx, const std::string& model);

  // One model call of a turn: what the reply said and asked for.
  struct reply {
    std::string answer;
    std::vector<backend::ToolCall> calls;
    std::optional<backend::Usage> usage;
    bool recovered = false;  // calls were written as text
  };
  // The turn itself; Run adds telling the UI when it fails.
  Result<void> runTurn(const Ctx& ctx, const std::string& userInput);
  // Sends the history and streams the answer to the UI. Called with mu_ held.
  Result<reply> askModel(const Ctx& ctx, const std::vector<backend::ToolSpec>& specs);
  // Runs the reply's tool calls and records their results; lock (on mu_) is
  // released while each tool runs and held again on return.
  void runTools(const Ctx& ctx, const std::vector<backend::ToolCall>& calls,
                std::unique_lock<std::mutex>& lock);

  // Main thread only, except where noted. mu_ guards the history,
  // lastPromptTokens_, backend_ and the settings fields the agent changes. It
  // is held by Run through expansion, compaction and streaming and released
  // while tools run.
  std::mutex mu_;
  std::shared_ptr<backend::Backend> backend_;
  std::shared_ptr<const tools::Registry> tools_;
  std::shared_ptr<Approver> approver_;
  std::shared_ptr<api::UI> ui_;
  std::shared_ptr<config::Settings> settings_;
  std::shared_ptr<config::SettingsStore> store_;
  BackendFactory newBackend_;
  std::vector<backend::Message> messages_;
  size_t systemCount_ = 0;
  int64_t lastPromptTokens_ = 0;
  // Read without the lock by MaxContextTokens.
  std::atomic<int64_t> maxContextTokens_ = 0;
  std::string root_;
  // The conversation's journal; null before its first message and after
  // Reset. Used on the main thread only.
  std::unique_ptr<session::Journal> journal_;
  bool journalBroken_ = false;

  // The background thread (start-up work, then warm-ups after switches). It
  // shares with the others only startupCtx_ (which stopStartup cancels; set
  // while no thread runs), maxContextTokens_ (atomic), and startupDone_ and
  // warmErr_ under startupMu_; it works on its own copies of the settings,
  // the backend pointer and the options.
  std::function<void()> pendingStartup_;  // the start-up work until BeginStartup; main thread
  Ctx startupCtx_;
  std::mutex startupMu_;
  std::condition_variable startupCv_;
  bool startupDone_ = false;
  std::optional<Error> warmErr_;
  std::thread startup_;
};

}  // namespace nimbrel::agent
