#include "backend/openai.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "backend/openai_stream.h"
#include "backend/stream_task.h"
#include "backend/wire.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_scan.h"
#include "base/strings.h"

namespace nimbrel::backend {

namespace {

// The model list is read whole; a server sending more is refused instead of
// filling memory.
constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// Error bodies are read only up to this size, as Ollama's chat errors are.
constexpr size_t kErrorBodyBytes = 2048;

std::string jsonString(std::string_view s) { return json::QuoteString(s); }

// The text an error body carries: "error"."message" (or a bare "error"
// text) as these servers send it, else the body's start, trimmed.
std::string errorText(std::string_view body) {
  if (Result<json::Ordered> doc = json::ParseDocument(body); doc && doc->is_object()) {
    if (auto e = doc->find("error"); e != doc->end()) {
      if (e->is_string()) return e->get<std::string>();
      if (e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) {
          return m->get<std::string>();
        }
      }
    }
  }
  return std::string(TrimSpace(body));
}

// A call's arguments as the protocol carries them: a JSON text inside a
// string.
Result<std::string> argumentText(const ToolCall& call) {
  if (call.Arguments.empty()) return std::string("{}");
  return RawJSON(call.Arguments, fmt::format("arguments of tool call {}: ", Quote(call.Name)));
}

// One member of the model list.
Result<int64_t> windowOf(const json::Ordered& m) {
  for (const char* key : {"max_model_len", "context_length", "context_window"}) {
    if (auto v = m.find(key); v != m.end() && !v->is_null()) {
      int64_t n = 0;
      if (auto ok = json::DecodeInt64(*v, fmt::format("field data.{}", key), n); !ok) {
        return Fail(ok.error());
      }
      return n;
    }
  }
  if (auto meta = m.find("meta"); meta != m.end() && meta->is_object()) {
    if (auto v = meta->find("n_ctx_train"); v != meta->end() && !v->is_null()) {
      int64_t n = 0;
      if (auto ok = json::DecodeInt64(*v, "field data.meta.n_ctx_train", n); !ok) {
        return Fail(ok.error());
      }
      return n;
    }
  }
  return int64_t{0};
}

}  // namespace

Result<std::string> EncodeOpenAIRequest(const ChatRequest& req) {
  std::string out;
  out.reserve(256);
  out += "{\"model\":";
  out += jsonString(req.Model);
  out += ",\"messages\":[";
  // The ids of the last assistant message's calls that no tool result has
  // answered yet, in order: the agent records results in the order of the
  // calls.
  std::deque<std::string> unanswered;
  for (size_t i = 0; i < req.Messages.size(); ++i) {
    const Message& m = req.Messages[i];
    if (i > 0) out += ',';
    out += "{\"role\":";
    out += jsonString(m.Role);
    if (m.Role == RoleTool) {
      std::string id;
      if (!unanswered.empty()) {
        id = std::move(unanswered.front());
        unanswered.pop_front();
      } else {
        id = fmt::format("call_{}", i);  // a result of no known call
      }
      out += ",\"tool_call_id\":";
      out += jsonString(id);
      out += ",\"content\":";
      out += jsonString(m.Content);
      out += '}';
      continue;
    }
    out += ",\"content\":";
    // An assistant message that only calls tools has no content.
    out += m.Content.empty() && !m.ToolCalls.empty() ? "null" : jsonString(m.Content);
    if (!m.ToolCalls.empty()) {
      unanswered.clear();
      out += ",\"tool_calls\":[";
      for (size_t k = 0; k < m.ToolCalls.size(); ++k) {
        const ToolCall& call = m.ToolCalls[k];
        if (k > 0) out += ',';
        const std::string id = call.ID.empty() ? fmt::format("call_{}_{}", i, k) : call.ID;
        unanswered.push_back(id);
        auto args = argumentText(call);
        if (!args) return Fail(args.error());
        out += "{\"id\":";
        out += jsonString(id);
        out += ",\"type\":\"function\",\"function\":{\"name\":";
        out += jsonString(call.Name);
        out += ",\"arguments\":";
        out += jsonString(*args);
        out += "}}";
      }
      out += ']';
    }
    out += '}';
  }
  out += ']';
  if (auto tools = AppendTools(out, req.Tools); !tools) return Fail(tools.error());
  out += ",\"stream\":true,\"stream_options\":{\"include_usage\":true}}";
  return out;
}

std::shared_ptr<OpenAI> NewOpenAI(std::string_view baseURL, std::string apiKey) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  if (HasSuffix(baseURL, "/v1")) baseURL.remove_suffix(3);
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  auto o = std::make_shared<OpenAI>();
  o->BaseURL = std::string(baseURL);
  o->HTTP = std::make_shared<HttpClient>();
  o->APIKey = std::move(apiKey);
  return o;
}

Error OpenAI::masked(const Error& e) const {
  if (APIKey.empty() || e.Message().find(APIKey) == std::string::npos) return e;
  // The text is rebuilt without its chain, keeping the identity callers
  // test for (a cancel stays a cancel).
  ErrKind kind = ErrKind::kNone;
  for (ErrKind k : {ErrKind::kCanceled, ErrKind::kDeadlineExceeded}) {
    if (e.Is(k)) kind = k;
  }
  return Error(MaskSecret(e.Message(), APIKey), kind);
}

Result<HttpRequest> OpenAI::request(std::string method, std::string_view path,
                                    std::string body) const {
  // A key with a line break would split the header and let the rest pass as
  // headers of its own.
  for (char c : APIKey) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("NIMBREL_API_KEY holds a control character");
    }
  }
  Result<HttpRequest> req =
      NewRequest(std::move(method), BaseURL + std::string(path), std::move(body));
  if (!req) return req;
  if (!APIKey.empty()) req->Headers.emplace_back("Authorization", "Bearer " + APIKey);
  return req;
}

Result<std::unique_ptr<EventStream>> OpenAI::Chat(const Ctx& ctx, const ChatRequest& req) {
  Result<std::string> body = EncodeOpenAIRequest(req);
  if (!body) return Fail(Wrap("marshal request: ", body.error()));

  Ctx streamCtx = Context::WithCancel(ctx);
  Result<HttpRequest> httpReq = request("POST", "/v1/chat/completions", std::move(*body));
  if (!httpReq) {
    streamCtx->Cancel();
    return Fail(masked(Wrap("build request: ", httpReq.error())));
  }
  httpReq->Headers.emplace_back("Content-Type", "application/json");
  httpReq->Headers.emplace_back("Accept", "text/event-stream");

  Result<std::unique_ptr<HttpResponse>> resp = HTTP->Do(streamCtx, *httpReq);
  if (!resp) {
    streamCtx->Cancel();
    return Fail(masked(Wrap("post to server: ", resp.error())));
  }
  if ((*resp)->StatusCode() != 200) {
    const std::string head = (*resp)->ReadAtMost(kErrorBodyBytes);
    streamCtx->Cancel();
    (*resp)->Close();
    return Fail(masked(Errorf("server returned {}: {}", (*resp)->Status(), errorText(head))));
  }
  auto decoder = std::make_unique<OpenAIStreamDecoder>();
  decoder->Secret = APIKey;
  return StartStream(streamCtx, std::move(*resp), std::move(decoder), IdleTimeout, *IdleClock);
}

Result<std::vector<OpenAI::listedModel>> OpenAI::models(const Ctx& ctx) {
  Result<HttpRequest> req = request("GET", "/v1/models", {});
  if (!req) return Fail(masked(req.error()));
  Result<std::unique_ptr<HttpResponse>> resp = HTTP->Do(ctx, *req);
  if (!resp) return Fail(masked(resp.error()));
  if ((*resp)->StatusCode() != 200) {
    const std::string head = (*resp)->ReadAtMost(kErrorBodyBytes);
    (*resp)->Close();
    return Fail(masked(Errorf("server /v1/models: {}: {}", (*resp)->Status(), errorText(head))));
  }
  Result<std::string> body = (*resp)->ReadAll(kMaxBodyBytes);
  (*resp)->Close();
  if (!body) return Fail(masked(Wrap("decoding /v1/models: ", body.error())));

  auto decode = [&]() -> Result<std::vector<listedModel>> {
    Result<json::Ordered> doc = json::ParseDocument(*body);
    if (!doc) return Fail(doc.error());
    if (!doc->is_object()) return Fail(json::TypeError(*doc, "(top)", "object"));
    std::vector<listedModel> out;
    auto data = doc->find("data");
    if (data == doc->end() || data->is_null()) return out;
    if (!data->is_array()) return Fail(json::TypeError(*data, "field data", "array"));
    for (const json::Ordered& m : *data) {
      if (!m.is_object()) return Fail(json::TypeError(m, "field data", "object"));
      listedModel lm;
      if (auto id = m.find("id"); id != m.end()) {
        if (auto ok = json::DecodeString(*id, "field data.id", lm.Info.Name); !ok) {
          return Fail(ok.error());
        }
      }
      if (lm.Info.Name.empty()) continue;  // nameless entries are never listed
      if (auto created = m.find("created"); created != m.end() && !created->is_null()) {
        int64_t secs = 0;
        if (auto ok = json::DecodeInt64(*created, "field data.created", secs); !ok) {
          return Fail(ok.error());
        }
        // Seconds since 1970 that the clock can hold; others stay unset.
        constexpr int64_t kMaxSecs = 8000000000;  // the year 2223
        if (secs > 0 && secs < kMaxSecs) {
          lm.Info.Modified = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
        }
      }
      Result<int64_t> window = windowOf(m);
      if (!window) return Fail(window.error());
      lm.Window = *window;
      out.push_back(std::move(lm));
    }
    return out;
  };
  Result<std::vector<listedModel>> out = decode();
  if (!out) return Fail(masked(Wrap("decoding /v1/models: ", out.error())));
  return out;
}

Result<std::vector<ModelInfo>> OpenAI::ListModels(const Ctx& ctx) {
  Result<std::vector<listedModel>> all = models(ctx);
  if (!all) return Fail(all.error());
  std::vector<ModelInfo> out;
  out.reserve(all->size());
  for (listedModel& m : *all) out.push_back(std::move(m.Info));
  std::stable_sort(out.begin(), out.end(),
                   [](const ModelInfo& a, const ModelInfo& b) { return a.Name < b.Name; });
  return out;
}

Result<int64_t> OpenAI::ContextLength(const Ctx& ctx, const std::string& model) {
  Result<std::vector<listedModel>> all = models(ctx);
  if (!all) return Fail(all.error());
  for (const listedModel& m : *all) {
    if (m.Info.Name != model) continue;
    if (m.Window > 0) return m.Window;
    // A listed model whose window nobody knows is still a model the user may
    // pick (an error would refuse it); 0 means unknown, so nothing is
    // compacted against a made-up window.
    return CtxSize > 0 ? CtxSize : 0;
  }
  return Fail(Errorf("model {} not found on the server", Quote(model)));
}

}  // namespace nimbrel::backend
