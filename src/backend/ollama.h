#pragma once
// Ollama is the client of an Ollama server's HTTP interface: the streamed chat
// (POST /api/chat, a stream of JSON lines turned into a queue of events by a
// background task that the queue owns), loading a model ahead of the first
// chat (POST /api/generate without a prompt), the list of installed tool-capable
// models (GET /api/tags with one POST /api/show per model, at most four at
// once) and a model's context window (POST /api/show). It holds no
// conversation state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace nimbrel::backend {

class Ollama : public Backend, public ModelLister, public ModelContextLength, public ModelLoader {
 public:
  // The server address without trailing "/"; "/api/chat" and the others are
  // appended to it.
  std::string BaseURL;
  // The client's own connection pool (10 s to connect, at most 4 idle
  // connections kept for 90 s, no proxy). Shared by concurrent requests.
  std::shared_ptr<HttpClient> HTTP;
  // The longest silence allowed between two chunks of a chat stream.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(300);
  // Where the idle limit reads the time; borrowed.
  Clock* IdleClock = &RealClock();

  // Sends the conversation and returns the event queue once the server has
  // answered 200 with its headers; blocks until then (no limit of its own
  // beyond ctx). Errors: "marshal request: ...", "build request: ...",
  // "post to ollama: ...", "ollama returned <status>: <body start>".
  //
  // A background stream task then feeds the queue: thinking, text and tool
  // call events per chunk, EventDone on the final chunk, or EventError when
  // the stream fails (idle time-out, cancellation, malformed data, a cut
  // connection). An EventError is always handed to a reader that is still
  // reading; other events are dropped once ctx is done. The idle limit counts
  // the server's silence since the last chunk the reader took. Destroying the
  // queue aborts the transfer and waits for the task to end.
  Result<std::unique_ptr<EventStream>> Chat(const Ctx& ctx, const ChatRequest& req) override;

  // The installed models that can call tools, sorted by name. A model whose
  // capabilities cannot be read is listed anyway. Blocks until every
  // capability request has finished; at most four run at once.
  Result<std::vector<ModelInfo>> ListModels(const Ctx& ctx) override;

  // The model's context window from the "<arch>.context_length" entry of
  // /api/show's "model_info".
  Result<int64_t> ContextLength(const Ctx& ctx, const std::string& model) override;

  // Loads the model with the options (POST /api/generate without a prompt)
  // and returns once the server says it is loaded. Errors read like Chat's:
  // "post to ollama: ...", "ollama returned <status>: <body start>".
  Result<void> LoadModel(const Ctx& ctx, const std::string& model,
                         const std::optional<Options>& options) override;

 private:
  struct ShowInfo {
    std::vector<std::string> Capabilities;
    // "model_info" entries in the server's order.
    std::vector<std::pair<std::string, json::Ordered>> ModelInfoEntries;
  };

  Result<std::vector<ModelInfo>> tagInfos(const Ctx& ctx);
  Result<ShowInfo> show(const Ctx& ctx, const std::string& model);
  Result<std::vector<std::string>> capabilities(const Ctx& ctx, const std::string& model);
};

// NewOllama makes a client for the server at baseURL (every trailing "/"
// removed) with its own connection pool.
std::shared_ptr<Ollama> NewOllama(std::string_view baseURL);

// EncodeChatRequest writes the body of POST /api/chat: "model", "messages",
// "tools" (left out when there are none), "stream": true, "options" (left out
// when absent or empty), compact, tool-call arguments and schemas inserted as
// JSON (null for empty arguments). Fails when a raw JSON text is not valid.
Result<std::string> EncodeChatRequest(const ChatRequest& req);

// AppendMessage appends one message of the "messages" array to out exactly as
// EncodeChatRequest writes it; the conversation journal stores this form.
// Fails, leaving out partly written, when a tool call's arguments are not JSON.
Result<void> AppendMessage(std::string& out, const Message& m);

}  // namespace nimbrel::backend
