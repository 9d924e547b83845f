#pragma once
// OpenAI is the client of a server that speaks the OpenAI chat-completions
// protocol (llama.cpp's server, vLLM, LM Studio, a hosted endpoint or a pool
// of them behind a load balancer): the streamed chat (POST
// /v1/chat/completions as server-sent events, turned into the same queue of
// events as Ollama's by the shared stream task), the model list (GET
// /v1/models) and a model's context window where the server reports one. An
// API key, when given, is sent as a bearer token and never appears in an
// error text. It holds no conversation state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace nimbrel::backend {

class OpenAI : public Backend, public ModelLister, public ModelContextLength {
 public:
  // The server address without trailing "/" and without a trailing "/v1"
  // (people copy the API root from their server's notes); "/v1/..." is
  // appended to it.
  std::string BaseURL;
  // The shared kind of connection pool (as Ollama's).
  std::shared_ptr<HttpClient> HTTP;
  // The longest silence allowed between two events of a chat stream.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(300);
  // Where the idle limit reads the time; borrowed.
  Clock* IdleClock = &RealClock();
  // Sent as "Authorization: Bearer <key>" when not empty. Never written to
  // any file, and replaced by "xxxxx" wherever a server echoes it into an
  // error.
  std::string APIKey;
  // The context window when the server reports none for a model (0: none).
  int64_t CtxSize = 0;

  // Sends the conversation and returns the event queue once the server has
  // answered 200. Errors: "marshal request: ...", "build request: ...",
  // "post to server: ...", "server returned <status>: <error.message or the
  // body's start>". The stream then behaves as Ollama's: the same idle
  // limit, cancellation and EventError rules; a reply cut before its
  // finish ends with "decode stream: unexpected EOF".
  Result<std::unique_ptr<EventStream>> Chat(const Ctx& ctx, const ChatRequest& req) override;

  // Every model of /v1/models, sorted by name: the protocol does not say
  // which can call tools, and sizes are not reported (a creation date is
  // shown when the server gives one).
  Result<std::vector<ModelInfo>> ListModels(const Ctx& ctx) override;

  // The window the server reports for the model in /v1/models
  // ("max_model_len" from vLLM, "context_length" or "context_window" from
  // others, "meta"."n_ctx_train" from llama.cpp), else CtxSize, else 0
  // (unknown). Fails when the model is not listed.
  Result<int64_t> ContextLength(const Ctx& ctx, const std::string& model) override;

 private:
  struct listedModel {
    ModelInfo Info;
    int64_t Window = 0;  // 0 when not reported
  };
  Result<std::vector<listedModel>> models(const Ctx& ctx);
  Result<HttpRequest> request(std::string method, std::string_view path, std::string body) const;
  // e with every occurrence of the API key replaced by "xxxxx".
  Error masked(const Error& e) const;
};

// NewOpenAI makes a client for the server at baseURL (every trailing "/"
// and a final "/v1" removed) with its own connection pool.
std::shared_ptr<OpenAI> NewOpenAI(std::string_view baseURL, std::string apiKey = {});

// EncodeOpenAIRequest writes the body of POST /v1/chat/completions: "model",
// "messages" (tool calls with their ids and their arguments as a JSON text,
// tool results with the "tool_call_id" of the call they answer), "tools"
// (left out when there are none), "stream": true and "stream_options" asking
// for usage. A call without an id gets one made from its position, and each
// tool result takes the id of the next unanswered call of the assistant
// message before it. Ollama's model options are not sent: these servers fix
// the context window when they start. Fails when a raw JSON text is not
// valid.
Result<std::string> EncodeOpenAIRequest(const ChatRequest& req);

}  // namespace nimbrel::backend
