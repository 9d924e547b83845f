#include "agent/agent.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "agent/compact.h"
#include "agent/dispatch.h"
#include "agent/md_concat.h"
#include "agent/text_calls.h"
#include "tools/workspace.h"

namespace nimbrel::agent {

const std::string_view systemPrompt = R"(# SYSTEM.md

You are a coding assistant operating inside a user's workspace via tools.

## Tool usage

- Use the provided tools to inspect and modify files and to run commands.
- Prefer read_file, write_file and edit_file over shell commands for working with files.

## File and directory handling with tools

- Use write_file only to create a new file or to rewrite a file completely.
- Use edit_file to change an existing file.
- Read a file with read_file before you edit it.
- Make minimal, targeted changes.

## User responses

- Tool output is already shown to the user. Never copy or restate it: do not paste directory trees, file contents or command output back; refer to them briefly.
- When the request is done, stop calling tools and reply with a short summary.
- Use Markdown for answers longer than three sentences, and Markdown tables for lists.

## Web Usage

- Use web_search as needed, at most five times per turn.

## Git usage

- Issue no git commands that change anything (such as commit, push or add); show the user the commands instead.

## Sandbox

- The sandbox is the working directory (the project folder). No command or tool may work on folders outside it.


)";

namespace {

constexpr std::string_view kWebSearch = "web_search";
constexpr int64_t kDefaultMaxToolIterations = 100;
// How long the start-up thread waits for the server's context window.
constexpr auto kContextLookupTimeout = std::chrono::seconds(15);
// How long a warm start may take: loading a large model from disk takes
// minutes on slow machines. A turn waits for it no longer than this.
constexpr auto kWarmUpTimeout = std::chrono::minutes(5);

}  // namespace

Agent::Agent(std::shared_ptr<backend::Backend> be, std::shared_ptr<const tools::Registry> tools,
             std::shared_ptr<Approver> approver, std::shared_ptr<api::UI> ui,
             std::shared_ptr<config::Settings> settings,
             std::shared_ptr<config::SettingsStore> store, const std::vector<std::string>& agentMds,
             std::string root, BackendFactory newBackend)
    : backend_(std::move(be)),
      tools_(std::move(tools)),
      approver_(std::move(approver)),
      ui_(std::move(ui)),
      settings_(std::move(settings)),
      store_(std::move(store)),
      newBackend_(std::move(newBackend)),
      root_(std::move(root)) {
  messages_.push_back(backend::TextMessage(backend::RoleSystem, std::string(systemPrompt)));
  for (const std::string& md : agentMds) {
    messages_.push_back(backend::TextMessage(backend::RoleSystem, md));
  }
  systemCount_ = messages_.size();
  if (settings_->MaxToolIterations <= 0) settings_->MaxToolIterations = kDefaultMaxToolIterations;
  if (settings_->Backend.CtxSize > 0) maxContextTokens_ = settings_->Backend.CtxSize;
  pendingStartup_ = [this, snapshot = *settings_, be = backend_] { startup(snapshot, be); };
}

void Agent::BeginStartup() {
  if (pendingStartup_) startBackground(std::exchange(pendingStartup_, nullptr));
}

Agent::~Agent() { stopStartup(); }

void Agent::startBackground(std::function<void()> work) {
  startupCtx_ = Context::WithCancel(Context::Background());
  {
    std::lock_guard lock(startupMu_);
    startupDone_ = false;
  }
  startup_ = std::thread([this, work = std::move(work)] {
    work();
    {
      std::lock_guard lock(startupMu_);
      startupDone_ = true;
    }
    startupCv_.notify_all();
  });
}

void Agent::startup(config::Settings snapshot, std::shared_ptr<backend::Backend> be) {
  // Nothing to report to at this point: a failed save only leaves the
  // window undetermined, and the next switch saves again.
  if (Result<void> saved = store_->Save(snapshot); saved && snapshot.Backend.CtxSize <= 0) {
    Ctx ctx = Context::WithTimeout(startupCtx_, kContextLookupTimeout);
    // A server that cannot say leaves no window.
    if (Result<int64_t> window = be->ContextLength(ctx, snapshot.Backend.Model); window) {
      maxContextTokens_ = *window;
    }
    ctx->Cancel();
  }
  // Options cannot have been set yet: the agent was built a moment ago.
  warmUp(be, snapshot.Backend.Model, withWindow(std::nullopt, maxContextTokens_.load()));
}

void Agent::warmUp(const std::shared_ptr<backend::Backend>& be, const std::string& model,
                   const std::optional<backend::Options>& options) {
  {
    // What an earlier warm start met no longer describes this one.
    std::lock_guard lock(startupMu_);
    warmErr_.reset();
  }
  auto* loader = dynamic_cast<backend::ModelLoader*>(be.get());
  if (loader == nullptr || startupCtx_->Done()) return;
  Ctx ctx = Context::WithTimeout(startupCtx_, kWarmUpTimeout);
  Result<void> loaded = loader->LoadModel(ctx, model, options);
  ctx->Cancel();
  std::lock_guard lock(startupMu_);
  // A switch or the end of the program cancelled it: not a failure of the
  // server's.
  if (!loaded && !startupCtx_->Done()) warmErr_ = loaded.error();
}

std::optional<Error> Agent::WarmStartError() {
  std::lock_guard lock(startupMu_);
  return warmErr_;
}

void Agent::stopStartup() {
  if (pendingStartup_) {
    // Never begun: nothing is left to wait for.
    pendingStartup_ = nullptr;
    std::lock_guard lock(startupMu_);
    startupDone_ = true;
  }
  if (!startup_.joinable()) return;
  startupCtx_->Cancel();
  startup_.join();
}

Result<void> Agent::AwaitStartup(const Ctx& ctx) {
  BeginStartup();
  {
    std::lock_guard lock(startupMu_);
    if (startupDone_) return {};
  }
  // Registered without startupMu_ held: on a context that is already done,
  // the callback runs at once on this thread and takes the lock itself.
  const Context::CallbackId cb = ctx->OnDone([this] {
    { std::lock_guard g(startupMu_); }  // a waiter between check and wait sees the wake-up
    startupCv_.notify_all();
  });
  std::unique_lock lock(startupMu_);
  startupCv_.wait(lock, [&] { return startupDone_ || ctx->Done(); });
  const bool done = startupDone_;
  lock.unlock();
  ctx->RemoveCallback(cb);
  if (done) return {};
  return Fail(*ctx->Err());
}

std::optional<backend::Options> Agent::withWindow(const std::optional<backend::Options>& base,
                                                  int64_t window) {
  if (window <= 0) return base;
  backend::Options merged = base.value_or(backend::Options{});
  merged.try_emplace("num_ctx", std::to_string(window));
  return merged;
}

std::optional<backend::Options> Agent::effectiveOptions() const {
  return withWindow(Options, maxContextTokens_.load());
}

int64_t Agent::requestWindow() const {
  const std::optional<backend::Options> opts = effectiveOptions();
  if (!opts) return 0;
  auto it = opts->find("num_ctx");
  if (it == opts->end()) return 0;
  int64_t window = 0;
  const std::string& v = it->second;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), window);
  return ec == std::errc() && end == v.data() + v.size() ? window : 0;
}

std::vector<backend::Message> Agent::History() {
  std::lock_guard lock(mu_);
  return messages_;
}

void Agent::Reset() {
  std::lock_guard lock(mu_);
  messages_.resize(systemCount_);
  lastPromptTokens_ = 0;
  // The old conversation stays saved; the next message starts a new file.
  journal_.reset();
  journalBroken_ = false;
}

int64_t Agent::LastPromptTokens() {
  std::lock_guard lock(mu_);
  return lastPromptTokens_;
}

int64_t Agent::MaxContextTokens() { return maxContextTokens_.load(); }

Result<void> Agent::Run(const Ctx& ctx, const std::string& userInput) {
  Result<void> r = runTurn(ctx, userInput);
  if (!r) {
    // Whatever the console holds of the answer must not leak into the next
    // turn's, whether the user interrupted or the stream broke.
    const std::optional<Error> cause = ctx->Err();
    ui_->Failed(cause.has_value() && cause->Is(ErrKind::kCanceled));
  }
  return r;
}

Result<void> Agent::runTurn(const Ctx& ctx, const std::string& userInput) {
  const auto start = std::chrono::steady_clock::now();
  ui_->StartThinking();
  ui_->Thinking("Waiting for backend ...");
  // A server still thinking about the context window holds up the first turn
  // only; the indicator shows meanwhile.
  if (Result<void> ready = AwaitStartup(ctx); !ready) {
    ui_->StopThinking();
    return ready;
  }

  std::unique_lock lock(mu_);
  const tools::Workspace ws(root_);
  record(backend::TextMessage(backend::RoleUser, extractMarkdown(userInput, ws)), true);
  const std::vector<backend::ToolSpec> specs = toolSpecs(*tools_);

  const int64_t limit = settings_->MaxToolIterations;
  if (limit <= 0) ui_->StopThinking();  // no request will stop the indicator
  for (int64_t iteration = 0; iteration < limit; ++iteration) {
    maybeCompact(ctx);
    Result<reply> r = askModel(ctx, specs);
    if (!r) return Fail(std::move(r.error()));
    if (r->usage) {
      lastPromptTokens_ = r->usage->PromptTokens;
      r->usage->Window = requestWindow();
    }

    backend::Message msg = backend::TextMessage(backend::RoleAssistant, std::move(r->answer));
    msg.ToolCalls = r->calls;
    record(std::move(msg));
    if (r->usage) {
      if (session::Journal* j = journal(); j != nullptr) {
        if (auto w = j->Usage(*r->usage); !w) journalFailed(w.error());
      }
    }
    if (r->calls.empty()) {
      const std::optional<Error> cut = ctx->Err();
      if (cut && cut->Is(ErrKind::kCanceled)) {
        // The stream closed because the user interrupted it: what arrived
        // is kept, and the console says the answer was cut short.
        ui_->Failed(true);
      } else {
        ui_->Done(std::chrono::steady_clock::now() - start, r->usage ? &*r->usage : nullptr);
        warnFullContext();
      }
      return {};
    }
    if (r->recovered) {
      ui_->Notice(r->calls.size() == 1
                      ? std::string("recovered a tool call written as text")
                      : fmt::format("recovered {} tool calls written as text", r->calls.size()));
    }
    runTools(ctx, r->calls, lock);
  }
  return Fail(fmt::format("stopped after {} tool iterations", limit));
}

Result<Agent::reply> Agent::askModel(const Ctx& ctx, const std::vector<backend::ToolSpec>& specs) {
  backend::ChatRequest req{.Model = settings_->Backend.Model,
                           .Messages = messages_,
                           .Tools = specs,
                           .Options = effectiveOptions()};
  Result<std::unique_ptr<backend::EventStream>> stream = backend_->Chat(ctx, req);
  if (!stream) {
    ui_->StopThinking();
    return Fail(Wrap("backend chat: ", std::move(stream.error())));
  }

  ui_->StartThinking();
  reply r;
  // An answer that may be calls written as text is held back from the
  // screen until the reply ends; the moment it cannot be, it is shown.
  TextCallHold hold;
  bool holding = true;
  while (std::optional<backend::Event> ev = (*stream)->Next()) {
    switch (ev->Type) {
      case backend::EventType::EventTextDelta:
        r.answer += ev->Text;
        if (holding && !hold.Feed(ev->Text)) {
          holding = false;
          ui_->Text(r.answer);
        } else if (!holding) {
          ui_->Text(ev->Text);
        }
        break;
      case backend::EventType::EventThinking:
        // Reasoning is shown but never recorded in the history.
        ui_->Thinking(ev->Text);
        break;
      case backend::EventType::EventToolCall:
        if (ev->Call) r.calls.push_back(*ev->Call);
        break;
      case backend::EventType::EventDone:
        if (ev->Usage) r.usage = *ev->Usage;
        break;
      case backend::EventType::EventError:
        ui_->StopThinking();
        return Fail(Wrap("stream: ", ev->Err.value_or(Error("stream failed"))));
    }
  }
  stream->reset();
  if (holding && r.calls.empty()) {
    const auto known = [this](std::string_view name) {
      return tools_->Get(std::string(name)) != nullptr;
    };
    if (std::optional<std::vector<backend::ToolCall>> calls = RecoverTextCalls(r.answer, known)) {
      // Recorded as the calls they are: the model sees its call answered.
      r.calls = std::move(*calls);
      r.answer.clear();
      r.recovered = true;
    }
  }
  if (holding && !r.answer.empty() && !r.recovered) ui_->Text(r.answer);
  ui_->StopThinking();
  return r;
}

void Agent::warnFullContext() {
  const int64_t window = maxContextTokens_.load();
  if (!shouldCompact(lastPromptTokens_, window, CompactThreshold)) return;
  // Only when the next request will find turns to condense: its prompt
  // comes on top of the history as it stands.
  std::vector<backend::Message> next = messages_;
  next.push_back(backend::TextMessage(backend::RoleUser, ""));
  if (compactionCut(next, systemCount_, KeepRecentChars) <= systemCount_) return;
  // In floating point: a server may report any count.
  const auto percent = static_cast<int64_t>(static_cast<long double>(lastPromptTokens_) * 100 /
                                            static_cast<long double>(window));
  ui_->Notice(
      fmt::format("context {}% full: the next request will compact earlier turns", percent));
}

void Agent::runTools(const Ctx& ctx, const std::vector<backend::ToolCall>& calls,
                     std::unique_lock<std::mutex>& lock) {
  // Tools run without the lock: approval questions and long programs must
  // not hold the history. It is taken again only to record each result.
  lock.unlock();
  int webSearches = 0;  // counted per reply, not per turn
  for (const backend::ToolCall& call : calls) {
    toolOutcome outcome;
    if (call.Name == kWebSearch && webSearches >= 1) {
      outcome.Call = call;
      outcome.Status = toolStatus::toolDenied;
      present(*ui_, outcome);
    } else {
      if (call.Name == kWebSearch) ++webSearches;
      ui_->ToolCall(call.Name, call.Arguments);
      outcome = dispatch(ctx, *tools_, *approver_, call);
      present(*ui_, outcome);
    }
    lock.lock();
    backend::Message result = backend::TextMessage(backend::RoleTool, modelContent(outcome));
    result.ToolName = call.Name;
    record(std::move(result));
    lock.unlock();
  }
  lock.lock();
}

}  // namespace nimbrel::agent
