#pragma once
// The conversation vocabulary shared by the whole program (messages, tool
// calls, tool descriptions, chat requests, stream events, usage, model
// listings) and the contracts a model backend meets. Tool arguments and
// schemas travel as raw JSON bytes and are never re-encoded on the way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace nimbrel::backend {

using Role = std::string;
inline const Role RoleSystem = "system";
inline const Role RoleUser = "user";
inline const Role RoleAssistant = "assistant";
inline const Role RoleTool = "tool";

struct ToolCall {
  std::string Name;       // as the model wrote it, possibly an alias
  std::string Arguments;  // raw JSON bytes exactly as received
  // The server's name for the call, where its protocol has one (the OpenAI
  // protocol's "id", which the call's result must carry back); empty
  // otherwise.
  std::string ID{};
};

struct Message {
  ::nimbrel::backend::Role Role;
  std::string Content;
  std::vector<ToolCall> ToolCalls;  // assistant messages only
  std::string ToolName;             // tool messages only
};

// A message of text alone, the form every system, user and summary message
// takes.
inline Message TextMessage(Role role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

struct ToolSpec {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON schema
};

// Model options such as "num_ctx", each value kept as raw JSON text
// (an integer is written as its decimal digits).
using Options = std::map<std::string, std::string>;

struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;
  std::vector<ToolSpec> Tools;
  std::optional<::nimbrel::backend::Options> Options;  // absent when there are none
};

enum class EventType { EventTextDelta = 0, EventThinking, EventToolCall, EventDone, EventError };

struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  // Time the server spent generating the completion tokens; 0 when it does
  // not say.
  std::chrono::nanoseconds EvalDuration{0};
  // The context window the request asked for ("num_ctx"); filled in by the
  // agent, 0 when none was known. Servers do not report it.
  int64_t Window = 0;
};

struct Event {
  EventType Type = EventType::EventTextDelta;
  std::string Text;
  std::shared_ptr<ToolCall> Call;                    // EventToolCall
  std::string StopReason;                            // EventDone
  std::shared_ptr<::nimbrel::backend::Usage> Usage;  // EventDone
  std::optional<Error> Err;                          // EventError
};

// Appends an event of text alone (a fragment of the answer or of the
// reasoning) to out and returns its text for the caller to fill: the event is
// built in place, so a decoder hands its text over without a copy.
inline std::string& AppendText(std::vector<Event>& out, EventType type) {
  Event& ev = out.emplace_back();
  ev.Type = type;
  return ev.Text;
}

struct ModelInfo {
  std::string Name;
  int64_t Size = 0;
  std::chrono::system_clock::time_point Modified;
};

// EventStream is the receiving end of a chat stream. The producer closes the
// channel when it ends; destroying the stream tells the producer that nobody
// reads any more, so it never blocks on a reader that has gone.
class EventStream {
 public:
  explicit EventStream(std::shared_ptr<Channel<Event>> ch) : ch_(std::move(ch)) {}
  // onGone also runs when the stream is destroyed, after the producer has been
  // told; a producer uses it to stop work whose events nobody will read (a
  // chat stream aborts its transfer).
  EventStream(std::shared_ptr<Channel<Event>> ch, std::function<void()> onGone)
      : ch_(std::move(ch)),
        onGone_(onGone ? std::make_unique<std::function<void()>>(std::move(onGone)) : nullptr) {}
  ~EventStream() {
    if (ch_) ch_->ReceiverGone();
    if (onGone_) (*onGone_)();
  }
  EventStream(EventStream&&) = default;
  EventStream& operator=(EventStream&&) = delete;
  EventStream(const EventStream&) = delete;
  // Blocks for the next event; nothing once the stream has closed.
  std::optional<Event> Next() { return ch_->Receive(); }

 private:
  std::shared_ptr<Channel<Event>> ch_;
  std::unique_ptr<std::function<void()>> onGone_;  // null when moved from
};

// Backend: a model server that chats and knows its models' context windows.
class Backend {
 public:
  virtual ~Backend() = default;
  // Returns the event stream once the server has accepted the request, or the
  // error that kept it from starting.
  virtual Result<std::unique_ptr<EventStream>> Chat(const Ctx& ctx, const ChatRequest& req) = 0;
  virtual Result<int64_t> ContextLength(const Ctx& ctx, const std::string& model) = 0;
};

// Optional: a backend that can list its tool-capable models.
class ModelLister {
 public:
  virtual ~ModelLister() = default;
  virtual Result<std::vector<ModelInfo>> ListModels(const Ctx& ctx) = 0;
};

// Optional: a backend that can load a model ahead of the first chat, so that
// the first answer does not wait for the load.
class ModelLoader {
 public:
  virtual ~ModelLoader() = default;
  // Asks the server to load model with options (the window as "num_ctx", as
  // chats will ask for it) and returns once it is loaded or the request
  // failed; cancelling ctx abandons the request.
  virtual Result<void> LoadModel(const Ctx& ctx, const std::string& model,
                                 const std::optional<Options>& options) = 0;
};

// Optional: a backend that reports a model's context window.
class ModelContextLength {
 public:
  virtual ~ModelContextLength() = default;
  virtual Result<int64_t> ContextLength(const Ctx& ctx, const std::string& model) = 0;
};

}  // namespace nimbrel::backend
