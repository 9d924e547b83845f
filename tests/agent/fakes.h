#pragma once
// Test doubles for the agent: a scripted backend that records every request,
// a UI that records every call as one line of text, a configurable tool and
// a scripted approver, and a settings store that records what it is given.

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/approver.h"
#include "api/ui.h"
#include "backend/types.h"
#include "base/channel.h"
#include "base/json.h"
#include "config/settings.h"
#include "tools/tool.h"

namespace nimbrel::agent::testing {

// Keeps every save in memory; fail makes saves fail with that error. Saves
// may come from the agent's start-up thread, hence the lock.
class RecordingStore : public config::SettingsStore {
 public:
  Result<std::shared_ptr<config::Settings>> Load() override {
    std::lock_guard lock(mu_);
    if (saves_.empty()) return std::make_shared<config::Settings>();
    return std::make_shared<config::Settings>(saves_.back());
  }
  Result<void> Save(const config::Settings& s) override {
    std::lock_guard lock(mu_);
    if (fail) return Fail(*fail);
    saves_.push_back(s);
    return {};
  }
  size_t Saves() {
    std::lock_guard lock(mu_);
    return saves_.size();
  }
  // The last save in the written form (an empty object before any).
  json::Json Saved() {
    std::lock_guard lock(mu_);
    if (saves_.empty()) return json::Json::object();
    return json::Parse(config::SettingsJSON(saves_.back())).value_or(json::Json());
  }

  std::optional<Error> fail;

 private:
  std::mutex mu_;
  std::vector<config::Settings> saves_;
};

// One answer to a chat request: a refusal, or the events of the stream.
struct Reply {
  std::optional<Error> chatErr;
  std::vector<backend::Event> events;
};

inline backend::Event TextEv(std::string text) {
  backend::Event e;
  e.Type = backend::EventType::EventTextDelta;
  e.Text = std::move(text);
  return e;
}
inline backend::Event ThinkEv(std::string text) {
  backend::Event e;
  e.Type = backend::EventType::EventThinking;
  e.Text = std::move(text);
  return e;
}
inline backend::Event CallEv(std::string name, std::string args) {
  backend::Event e;
  e.Type = backend::EventType::EventToolCall;
  e.Call = std::make_shared<backend::ToolCall>(backend::ToolCall{std::move(name), std::move(args)});
  return e;
}
inline backend::Event DoneEv(int64_t prompt, int64_t completion) {
  backend::Event e;
  e.Type = backend::EventType::EventDone;
  e.StopReason = "stop";
  e.Usage = std::make_shared<backend::Usage>(backend::Usage{prompt, completion});
  return e;
}
inline backend::Event ErrorEv(Error err) {
  backend::Event e;
  e.Type = backend::EventType::EventError;
  e.Err = std::move(err);
  return e;
}

inline Reply TextReply(std::string text, int64_t prompt = 10, int64_t completion = 2) {
  return Reply{std::nullopt, {TextEv(std::move(text)), DoneEv(prompt, completion)}};
}

// FakeBackend answers chat requests from a queue of replies (or from
// `respond` when set) and records every request. Each stream is fed by its
// own thread, joined when the backend is destroyed.
class FakeBackend : public backend::Backend {
 public:
  ~FakeBackend() override {
    std::lock_guard lock(mu_);
    for (std::thread& t : feeders_) t.join();
  }

  Result<std::unique_ptr<backend::EventStream>> Chat(const Ctx& ctx,
                                                     const backend::ChatRequest& req) override {
    {
      std::lock_guard lock(mu_);
      requests.push_back(req);
    }
    if (onChat) onChat(ctx, req);
    // Like the real client, a request under a finished context never starts.
    if (std::optional<Error> done = ctx->Err()) return Fail(Wrap("post to ollama: ", *done));
    Reply reply;
    {
      std::lock_guard lock(mu_);
      if (respond) {
        reply = respond(req);
      } else if (!replies.empty()) {
        reply = std::move(replies.front());
        replies.pop_front();
      } else {
        reply = Reply{Error("fake backend: no reply scripted"), {}};
      }
    }
    if (reply.chatErr) return Fail(*reply.chatErr);
    auto ch = std::make_shared<Channel<backend::Event>>();
    std::lock_guard lock(mu_);
    feeders_.emplace_back([ch, events = std::move(reply.events)]() mutable {
      for (backend::Event& e : events) {
        if (!ch->Send(std::move(e))) break;
      }
      ch->Close();
    });
    return std::make_unique<backend::EventStream>(ch);
  }

  Result<int64_t> ContextLength(const Ctx& ctx, const std::string& model) override {
    if (onLookup) onLookup(ctx);
    std::lock_guard lock(mu_);
    contextLookups.push_back(model);
    lookupHadDeadline.push_back(ctx->Deadline().has_value());
    if (std::optional<Error> done = ctx->Err()) return Fail(*done);
    if (auto it = windows.find(model); it != windows.end()) return it->second;
    return Fail("model \"" + model + "\" not found");
  }

  std::vector<backend::ChatRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests;
  }

  std::deque<Reply> replies;
  std::function<Reply(const backend::ChatRequest&)> respond;
  // Runs on the calling thread after the request was recorded.
  std::function<void(const Ctx&, const backend::ChatRequest&)> onChat;
  // Runs on the calling thread before a window lookup is answered (a slow
  // server blocks here). Set before the agent is built.
  std::function<void(const Ctx&)> onLookup;
  std::map<std::string, Result<int64_t>> windows;
  std::vector<backend::ChatRequest> requests;
  std::vector<std::string> contextLookups;
  std::vector<bool> lookupHadDeadline;

 private:
  std::mutex mu_;
  std::vector<std::thread> feeders_;
};

// A backend that can also list its models.
class FakeListingBackend : public FakeBackend, public backend::ModelLister {
 public:
  Result<std::vector<backend::ModelInfo>> ListModels(const Ctx&) override { return listing; }
  Result<std::vector<backend::ModelInfo>> listing = std::vector<backend::ModelInfo>{};
};

// A backend that can also load models: every load is recorded with its
// options and answered by onLoad (loaded when unset), on the agent's
// background thread. Loading() tells whether a load is being answered.
class FakeLoadingBackend : public FakeBackend, public backend::ModelLoader {
 public:
  struct Load {
    std::string Model;
    std::optional<backend::Options> Options;
  };
  Result<void> LoadModel(const Ctx& ctx, const std::string& model,
                         const std::optional<backend::Options>& options) override {
    {
      std::lock_guard lock(loadMu_);
      loads_.push_back(Load{model, options});
    }
    loading_ = true;
    Result<void> r = onLoad ? onLoad(ctx, model) : Result<void>();
    loading_ = false;
    return r;
  }
  std::vector<Load> Loads() {
    std::lock_guard lock(loadMu_);
    return loads_;
  }
  bool Loading() const { return loading_; }

  // Set before the agent is built.
  std::function<Result<void>(const Ctx&, const std::string&)> onLoad;

 private:
  std::mutex loadMu_;
  std::vector<Load> loads_;
  std::atomic<bool> loading_ = false;
};

// RecordingUI writes each call as one line: "Text hi", "ToolResult name|text|err".
class RecordingUI : public api::UI {
 public:
  void StartThinking() override { calls.push_back("StartThinking"); }
  void Thinking(const std::string& t) override { calls.push_back("Thinking " + t); }
  void Text(const std::string& t) override {
    calls.push_back("Text " + t);
    if (onText) onText();
  }
  void StopThinking() override { calls.push_back("StopThinking"); }
  void ToolCall(const std::string& name, const std::string& args) override {
    calls.push_back("ToolCall " + name + " " + args);
  }
  void ToolResult(const std::string& name, const std::string& result,
                  const std::optional<Error>& err) override {
    calls.push_back("ToolResult " + name + "|" + result + "|" + (err ? err->Message() : "-"));
  }
  void Notice(const std::string& t) override { calls.push_back("Notice " + t); }
  void Done(std::chrono::nanoseconds, const backend::Usage* usage) override {
    lastUsage = usage ? std::optional<backend::Usage>(*usage) : std::nullopt;
    calls.push_back(usage ? fmt::format("Done {}/{}", usage->PromptTokens, usage->CompletionTokens)
                          : std::string("Done none"));
  }
  void Failed(bool interrupted) override {
    calls.push_back(interrupted ? "Failed interrupted" : "Failed");
  }
  void PrintMarkdown(const std::string& t) override { calls.push_back("PrintMarkdown " + t); }
  std::string RenderMarkdown(const std::string& t) override { return t; }
  bool ToggleStreaming() override { return false; }

  std::vector<std::string> calls;
  std::function<void()> onText;             // runs after each Text is recorded
  std::optional<backend::Usage> lastUsage;  // of the latest Done
};

// FakeTool: every optional ability is present; a preview returning "" and no
// aliases behave exactly like their absence.
class FakeTool : public tools::Tool,
                 public tools::Aliaser,
                 public tools::Previewer,
                 public tools::QuietResult {
 public:
  FakeTool(std::string name, bool readOnly) : name_(std::move(name)), readOnly_(readOnly) {}

  std::string Description() const override { return "The " + name_ + " tool."; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return readOnly_; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"x":{"type":"string"}}})";
  }
  tools::ToolOutput Execute(const Ctx& ctx, const std::string& args) override {
    executed.push_back(args);
    if (onExecute) onExecute(ctx);
    return output;
  }
  std::vector<std::string> Aliases() const override { return aliases; }
  Result<std::string> Preview(const Ctx&, const std::string&) override { return preview; }
  bool IsQuiet() const override { return quiet; }

  tools::ToolOutput output{"ok", std::nullopt};
  Result<std::string> preview = std::string();
  std::vector<std::string> aliases;
  bool quiet = false;
  std::function<void(const Ctx&)> onExecute;
  std::vector<std::string> executed;

 private:
  std::string name_;
  bool readOnly_;
};

// FakeApprover answers from a queue (approve when empty) and records calls.
class FakeApprover : public Approver {
 public:
  Result<bool> Approve(const Ctx& ctx, const backend::ToolCall& call,
                       const std::string& preview) override {
    asked.push_back(call.Name + " " + preview);
    if (onApprove) onApprove(ctx);
    if (answers.empty()) return true;
    Result<bool> a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<Result<bool>> answers;
  std::vector<std::string> asked;
  std::function<void(const Ctx&)> onApprove;
};

}  // namespace nimbrel::agent::testing
