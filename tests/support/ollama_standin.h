#pragma once
// OllamaStandin is a scriptable stand-in for a model server, listening on
// 127.0.0.1 on a free port. It answers POST /api/chat with newline-delimited
// JSON chunks shaped like a real server's (model, created_at, message,
// done_reason, durations, token counts), GET /api/tags, POST /api/show and the
// model load of POST /api/generate, and
// records every request so tests can assert on exactly what the client sent.
// Each chat request takes the next queued reply; a reply can delay its
// headers or its chunks, send malformed bytes, cut the connection in the middle
// of a value, stay silent, or answer with an error status. It is a test tool:
// it never reaches any other address.
//
// Set to the OpenAI protocol (SetProtocol), the same scripted replies are
// served as an OpenAI-compatible server serves them instead: POST
// /v1/chat/completions as server-sent events (reasoning_content, content,
// tool calls split into argument fragments by index, a finish chunk, a usage
// chunk and "data: [DONE]"), GET /v1/models with "max_model_len", and 404 for
// Ollama's /api paths, as vLLM answers them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace nimbrel::testing {

// One chunk of a scripted chat reply.
struct StandinChunk {
  std::string Content;
  std::string Thinking;
  std::vector<std::pair<std::string, std::string>> ToolCalls;  // name, raw JSON arguments
  bool Done = false;  // the final chunk, with done_reason and the counts
  std::string DoneReason = "stop";
  int64_t PromptEvalCount = 0;
  int64_t EvalCount = 0;
  std::string Raw;                     // when not empty, sent as is instead of a rendered chunk
  std::chrono::milliseconds Delay{0};  // pause before this chunk (each repetition)
  size_t Repeat = 1;                   // sent this many times
  std::string Error;                   // OpenAI protocol: an error event with this message
};

enum class StandinProtocol { kOllama, kOpenAI };

// How a reply ends after its chunks (and Tail).
enum class StandinEnd {
  kComplete,  // the body ends properly
  kCut,       // the connection is dropped without ending the body
  kStall,     // nothing more is sent until the stand-in stops
};

struct StandinReply {
  int Status = 200;  // any other status answers with Body instead of chunks
  std::string Body;
  std::chrono::milliseconds HeaderDelay{0};  // silence before the response headers
  std::vector<StandinChunk> Chunks;
  std::chrono::milliseconds ChunkDelay{0};  // pause between chunks
  std::string Tail;                         // bytes sent after the chunks (half a value, garbage)
  StandinEnd End = StandinEnd::kComplete;
  bool Echo = false;  // answer with the last user message of the request
  // OpenAI protocol only: the argument text of each tool call is sent in this
  // many fragments; a keep-alive comment goes before every chunk; the
  // closing "data: [DONE]" is left out.
  size_t ArgumentPieces = 3;
  bool KeepAlive = false;
  bool OmitDone = false;
};

// A reply of text pieces followed by a final chunk with the given counts.
StandinReply TextReply(std::vector<std::string> pieces, int64_t promptTokens = 10,
                       int64_t completionTokens = 5);

struct StandinModel {
  std::string Name;
  int64_t Size = 0;
  std::string ModifiedAt = "2024-05-01T10:00:00.123456789+02:00";
  // nullopt leaves "capabilities" out of /api/show.
  std::optional<std::vector<std::string>> Capabilities =
      std::vector<std::string>{"completion", "tools"};
  std::string Family = "llama";
  // Raw JSON written as "<Family>.context_length"; nullopt leaves it out.
  std::optional<std::string> ContextLength = "131072";
  // When not empty, the raw JSON answer of /api/show, as is.
  std::string ShowRaw;
  int ShowStatus = 200;  // any other status answers with ShowBody
  std::string ShowBody;
  std::chrono::milliseconds ShowDelay{0};
  // POST /api/generate without a prompt (a load): the pause before the
  // answer, and a status other than 200 answered with LoadBody.
  std::chrono::milliseconds LoadDelay{0};
  int LoadStatus = 200;
  std::string LoadBody;
};

struct RecordedRequest {
  std::string Method;
  std::string Path;
  std::string Body;
  std::string ContentType;
  int RemotePort = 0;  // tells connections apart
  std::string Authorization{};
};

class OllamaStandin {
 public:
  OllamaStandin();  // listening when constructed
  ~OllamaStandin();
  OllamaStandin(const OllamaStandin&) = delete;
  OllamaStandin& operator=(const OllamaStandin&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void QueueReply(StandinReply reply);
  // Answers chat requests with the last user message once the queue is
  // empty (otherwise they get 500 with an error object).
  void SetEcho(bool on);
  void SetModels(std::vector<StandinModel> models);
  void SetProtocol(StandinProtocol p);
  // Answers /api/tags with this status and raw body instead of the models.
  void SetTagsAnswer(int status, std::string body);
  // Silence before /api/tags answers (a server that never answers in time).
  void SetTagsDelay(std::chrono::milliseconds delay);
  // Called for every request as it arrives, on the server's thread.
  void SetRequestHook(std::function<void(const RecordedRequest&)> hook);

  // Applies a script (the program's JSON format, see ollama_standin_main.cpp).
  Result<void> LoadScript(const json::Json& script);

  std::vector<RecordedRequest> Requests() const;
  // The recorded requests to one path.
  std::vector<RecordedRequest> Requests(std::string_view path) const;
  // How many /api/show requests were being answered at the same time, at most.
  int MaxConcurrentShows() const;
  // Blocks until n chat replies have been written whole (their chunks and
  // tail handed to the connection), whatever their end.
  void AwaitRepliesWritten(size_t n) const;

  // Wakes every delayed or stalled answer and stops listening. Called by the
  // destructor; safe to call twice.
  void Stop();

  // One chunk as the server writes it, newline included. Also used to build
  // recorded streams for benchmarks.
  static std::string RenderChunk(const StandinChunk& chunk, std::string_view model);
  // One chunk as an OpenAI-compatible server streams it: one or more
  // server-sent events ("data: ...\n\n"). nextCall numbers the tool calls of
  // the reply across chunks; the final chunk brings the finish, usage and
  // (unless omitDone) "[DONE]" events.
  static std::string RenderSSE(const StandinChunk& chunk, std::string_view model,
                               size_t argumentPieces, bool omitDone, size_t& nextCall);

 private:
  // Sleeps for d unless the stand-in stops first; false when stopping.
  bool sleepFor(std::chrono::milliseconds d);
  void record(const RecordedRequest& r);
  // The model of that name (the last of several), with mu_ held.
  std::optional<StandinModel> modelNamed(const std::string& name) const;
  // Ollama's answer for a model it does not have.
  static void modelNotFound(httplib::Response& res, const std::string& name);
  Result<void> loadScript(const json::Json& script);

  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;

  void replyWritten();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t repliesWritten_ = 0;
  bool stopping_ = false;
  std::deque<StandinReply> replies_;
  bool echo_ = false;
  StandinProtocol protocol_ = StandinProtocol::kOllama;
  std::vector<StandinModel> models_;
  std::optional<std::pair<int, std::string>> tagsAnswer_;
  std::chrono::milliseconds tagsDelay_{0};
  std::function<void(const RecordedRequest&)> hook_;
  std::vector<RecordedRequest> requests_;
  int showsNow_ = 0;
  int showsMax_ = 0;
};

}  // namespace nimbrel::testing
