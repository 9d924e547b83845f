#include "backend/ollama.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "backend/stream_decoder.h"
#include "backend/stream_task.h"
#include "backend/wire.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_scan.h"
#include "base/strings.h"

namespace nimbrel::backend {

namespace {

// Bodies of /api/tags and /api/show are read whole; a server sending more than
// this is refused instead of filling memory.
constexpr size_t kMaxBodyBytes = size_t{64} << 20;

// Capability checks of a model listing that run at once.
constexpr size_t kMaxShowRequests = 4;

// Error bodies are quoted in messages only up to these sizes.
constexpr size_t kChatErrorBodyBytes = 2048;
constexpr size_t kTagsErrorBodyBytes = 4096;

std::string jsonString(std::string_view s) { return json::QuoteString(s); }

// ---- /api/chat stream -------------------------------------------------------

// The Ollama protocol for the shared stream task: each JSON chunk becomes its
// thinking, text and tool-call events, and the final chunk ("done") becomes
// EventDone and ends the stream.
class ollamaChunks final : public ChunkDecoder {
 public:
  void Feed(std::string_view bytes) override { decoder_.Feed(bytes); }

  Result<Step> Next(std::vector<Event>& out) override {
    Result<bool> next = decoder_.Next(chunk_);
    if (!next) return Fail(next.error());
    if (!*next) return Step::kMore;
    ChatChunk& chunk = chunk_;
    // The texts go into their events without a copy.
    if (!chunk.Thinking.empty()) AppendText(out, EventType::EventThinking).swap(chunk.Thinking);
    if (!chunk.Content.empty()) AppendText(out, EventType::EventTextDelta).swap(chunk.Content);
    for (ToolCall& call : chunk.ToolCalls) {
      Event& ev = out.emplace_back();
      ev.Type = EventType::EventToolCall;
      ev.Call = std::make_shared<ToolCall>(std::move(call));
    }
    if (!chunk.Done) return Step::kUnit;
    Event& done = out.emplace_back();
    done.Type = EventType::EventDone;
    done.StopReason = std::move(chunk.DoneReason);
    done.Usage = std::make_shared<Usage>(
        Usage{.PromptTokens = chunk.PromptEvalCount,
              .CompletionTokens = chunk.EvalCount,
              .EvalDuration = std::chrono::nanoseconds(chunk.EvalDuration)});
    return Step::kFinal;
  }

  // Between values the body may end: the reader sees the queue close without
  // EventDone.
  Result<void> End(std::vector<Event>& /*out*/) override { return decoder_.End(); }

 private:
  StreamDecoder decoder_;
  ChatChunk chunk_;  // the record being handed over
};

// ---- /api/tags and /api/show ------------------------------------------------

// The member of obj named field (letter case aside; the last of several), or
// nullptr. obj must be an object.
const json::Ordered* member(const json::Ordered& obj, std::string_view field) {
  const json::Ordered* found = nullptr;
  for (const auto& [key, val] : obj.items()) {
    if (json::KeyMatches(key, field)) found = &val;
  }
  return found;
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Parses an RFC 3339 time stamp: 2024-05-01T10:00:00.123456789+02:00 or ...Z.
// A time the clock cannot hold is the unset time (the zero time_point).
Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {} as RFC 3339", Quote(s))); };
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  using namespace std::chrono;
  const sys_seconds whole = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  // The clock counts nanoseconds in 64 bits (the years 1678 to 2261). A time
  // outside that, above all the server's "no date" 0001-01-01T00:00:00Z,
  // would wrap around to a wrong date (1754-08-30); it stays unset instead.
  constexpr auto kEarliest = floor<seconds>(system_clock::time_point::min()) + seconds(1);
  constexpr auto kLatest = floor<seconds>(system_clock::time_point::max()) - seconds(1);
  if (whole < kEarliest || whole > kLatest) return system_clock::time_point{};
  return time_point_cast<system_clock::duration>(whole + nanoseconds(frac));
}

Result<std::vector<ModelInfo>> decodeTags(std::string_view body) {
  Result<json::Ordered> doc = json::ParseDocument(body);
  if (!doc) return Fail(doc.error());
  std::vector<ModelInfo> out;
  if (auto ok = json::ExpectObject(*doc, "(top)", "object"); !ok) return Fail(ok.error());
  if (doc->is_null()) return out;
  const json::Ordered* models = member(*doc, "models");
  if (models == nullptr || models->is_null()) return out;
  if (!models->is_array()) return Fail(json::TypeError(*models, "field models", "array"));
  for (const json::Ordered& m : *models) {
    if (m.is_null()) continue;
    if (!m.is_object()) return Fail(json::TypeError(m, "field models", "object"));
    ModelInfo info;
    std::string modified;
    for (const auto& [key, val] : m.items()) {
      Result<void> ok;
      if (json::KeyMatches(key, "name")) {
        ok = json::DecodeString(val, "field models.name", info.Name);
      } else if (json::KeyMatches(key, "size")) {
        ok = json::DecodeInt64(val, "field models.size", info.Size);
      } else if (json::KeyMatches(key, "modified_at") && !val.is_null()) {
        if (!val.is_string()) return Fail(json::TypeError(val, "field models.modified_at", "time"));
        auto t = parseRFC3339(val.get<std::string>());
        if (!t) return Fail(t.error());
        info.Modified = *t;
      }
      if (!ok) return Fail(ok.error());
    }
    if (info.Name.empty()) continue;  // nameless entries are never listed
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

Result<void> AppendMessage(std::string& out, const Message& m) {
  out += "{\"role\":";
  out += jsonString(m.Role);
  out += ",\"content\":";
  out += jsonString(m.Content);
  if (!m.ToolCalls.empty()) {
    out += ",\"tool_calls\":[";
    for (size_t k = 0; k < m.ToolCalls.size(); ++k) {
      const ToolCall& call = m.ToolCalls[k];
      if (k > 0) out += ',';
      out += "{\"function\":{\"name\":";
      out += jsonString(call.Name);
      out += ",\"arguments\":";
      if (call.Arguments.empty()) {
        out += "null";
      } else {
        auto args =
            RawJSON(call.Arguments, fmt::format("arguments of tool call {}: ", Quote(call.Name)));
        if (!args) return Fail(args.error());
        out += *args;
      }
      out += "}}";
    }
    out += ']';
  }
  if (!m.ToolName.empty()) {
    out += ",\"tool_name\":";
    out += jsonString(m.ToolName);
  }
  out += '}';
  return {};
}

namespace {

// Appends ',"options":{...}' for options that are present and not empty;
// each value is raw JSON and checked on the way.
Result<void> appendOptions(std::string& out, const std::optional<Options>& options) {
  if (!options || options->empty()) return {};
  out += ",\"options\":{";
  bool first = true;
  for (const auto& [key, value] : *options) {
    auto v = RawJSON(value, fmt::format("option {}: ", Quote(key)));
    if (!v) return Fail(v.error());
    if (!first) out += ',';
    first = false;
    out += jsonString(key);
    out += ':';
    out += *v;
  }
  out += '}';
  return {};
}

}  // namespace

Result<std::string> EncodeChatRequest(const ChatRequest& req) {
  std::string out;
  out.reserve(256);
  out += "{\"model\":";
  out += jsonString(req.Model);
  out += ",\"messages\":[";
  for (size_t i = 0; i < req.Messages.size(); ++i) {
    if (i > 0) out += ',';
    if (auto ok = AppendMessage(out, req.Messages[i]); !ok) return Fail(ok.error());
  }
  out += ']';
  if (auto tools = AppendTools(out, req.Tools); !tools) return Fail(tools.error());
  out += ",\"stream\":true";
  if (Result<void> opts = appendOptions(out, req.Options); !opts) return Fail(opts.error());
  out += '}';
  return out;
}

std::shared_ptr<Ollama> NewOllama(std::string_view baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  auto o = std::make_shared<Ollama>();
  o->BaseURL = std::string(baseURL);
  o->HTTP = std::make_shared<HttpClient>();
  return o;
}

Result<std::unique_ptr<EventStream>> Ollama::Chat(const Ctx& ctx, const ChatRequest& req) {
  Result<std::string> body = EncodeChatRequest(req);
  if (!body) return Fail(Wrap("marshal request: ", body.error()));

  Ctx streamCtx = Context::WithCancel(ctx);
  Result<HttpRequest> httpReq = NewRequest("POST", BaseURL + "/api/chat", std::move(*body));
  if (!httpReq) {
    streamCtx->Cancel();
    return Fail(Wrap("build request: ", httpReq.error()));
  }
  httpReq->Headers.emplace_back("Content-Type", "application/json");

  Result<std::unique_ptr<HttpResponse>> resp = HTTP->Do(streamCtx, *httpReq);
  if (!resp) {
    streamCtx->Cancel();
    return Fail(Wrap("post to ollama: ", resp.error()));
  }
  if ((*resp)->StatusCode() != 200) {
    const std::string head = (*resp)->ReadAtMost(kChatErrorBodyBytes);
    streamCtx->Cancel();
    (*resp)->Close();
    return Fail(Errorf("ollama returned {}: {}", (*resp)->Status(), TrimSpace(head)));
  }

  return StartStream(streamCtx, std::move(*resp), std::make_unique<ollamaChunks>(), IdleTimeout,
                     *IdleClock);
}

Result<std::vector<ModelInfo>> Ollama::tagInfos(const Ctx& ctx) {
  Result<HttpRequest> req = NewRequest("GET", BaseURL + "/api/tags");
  if (!req) return Fail(req.error());
  Result<std::unique_ptr<HttpResponse>> resp = HTTP->Do(ctx, *req);
  if (!resp) return Fail(resp.error());
  if ((*resp)->StatusCode() != 200) {
    const std::string head = (*resp)->ReadAtMost(kTagsErrorBodyBytes);
    (*resp)->Close();
    return Fail(Errorf("ollama /api/tags: {}: {}", (*resp)->Status(), TrimSpace(head)));
  }
  Result<std::string> body = (*resp)->ReadAll(kMaxBodyBytes);
  (*resp)->Close();
  if (!body) return Fail(Wrap("decoding /api/tags: ", body.error()));
  Result<std::vector<ModelInfo>> models = decodeTags(*body);
  if (!models) return Fail(Wrap("decoding /api/tags: ", models.error()));
  return models;
}

Result<Ollama::ShowInfo> Ollama::show(const Ctx& ctx, const std::string& model) {
  json::Ordered q = json::Ordered::object();
  q["model"] = model;
  Result<HttpRequest> req = NewRequest("POST", BaseURL + "/api/show", json::Compact(q));
  if (!req) return Fail(req.error());
  req->Headers.emplace_back("Content-Type", "application/json");
  Result<std::unique_ptr<HttpResponse>> resp = HTTP->Do(ctx, *req);
  if (!resp) return Fail(resp.error());
  if ((*resp)->StatusCode() != 200) {
    (*resp)->Close();
    return Fail(Errorf("ollama /api/show {}: {}", model, (*resp)->Status()));
  }
  Result<std::string> body = (*resp)->ReadAll(kMaxBodyBytes);
  (*resp)->Close();
  if (!body) return Fail(Wrap("decoding /api/show: ", body.error()));

  auto decode = [&]() -> Result<ShowInfo> {
    Result<json::Ordered> doc = json::ParseDocument(*body);
    if (!doc) return Fail(doc.error());
    ShowInfo info;
    if (auto ok = json::ExpectObject(*doc, "(top)", "object"); !ok) return Fail(ok.error());
    if (doc->is_null()) return info;
    if (const json::Ordered* caps = member(*doc, "capabilities"); caps && !caps->is_null()) {
      if (!caps->is_array()) return Fail(json::TypeError(*caps, "field capabilities", "[]string"));
      for (const json::Ordered& c : *caps) {
        // A null element is an empty text, as a null string member would be.
        std::string cap;
        if (auto ok = json::DecodeString(c, "field capabilities", cap); !ok)
          return Fail(ok.error());
        info.Capabilities.push_back(std::move(cap));
      }
    }
    if (const json::Ordered* mi = member(*doc, "model_info"); mi && !mi->is_null()) {
      if (!mi->is_object()) return Fail(json::TypeError(*mi, "field model_info", "object"));
      for (auto it = mi->begin(); it != mi->end(); ++it)
        info.ModelInfoEntries.emplace_back(it.key(), *it);
    }
    return info;
  };
  Result<ShowInfo> info = decode();
  if (!info) return Fail(Wrap("decoding /api/show: ", info.error()));
  return info;
}

Result<std::vector<std::string>> Ollama::capabilities(const Ctx& ctx, const std::string& model) {
  Result<ShowInfo> info = show(ctx, model);
  if (!info) return Fail(info.error());
  return std::move(info->Capabilities);
}

Result<std::vector<ModelInfo>> Ollama::ListModels(const Ctx& ctx) {
  Result<std::vector<ModelInfo>> all = tagInfos(ctx);
  if (!all) return Fail(all.error());

  // At most kMaxShowRequests capability checks at once: this thread and up
  // to three helpers take the next unchecked model until none is left. They
  // share only the atomic index; each check writes only its own keep flag,
  // and the flags are read after every helper has been joined. A model is
  // dropped only when the server names its capabilities and "tools" is not
  // among them.
  std::vector<char> keep(all->size(), 0);
  std::atomic<size_t> nextModel{0};
  auto checkAll = [this, &ctx, &all, &keep, &nextModel] {
    for (size_t i; (i = nextModel.fetch_add(1)) < all->size();) {
      Result<std::vector<std::string>> caps = capabilities(ctx, (*all)[i].Name);
      keep[i] =
          !caps || caps->empty() || std::find(caps->begin(), caps->end(), "tools") != caps->end();
    }
  };
  {
    std::vector<std::jthread> helpers;
    const size_t wanted = std::min(all->size(), kMaxShowRequests);
    for (size_t k = 1; k < wanted; ++k) {
      try {
        helpers.emplace_back(checkAll);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: fewer checks run at once
      }
    }
    checkAll();
  }  // joins the helpers

  std::vector<ModelInfo> out;
  for (size_t i = 0; i < all->size(); ++i) {
    if (keep[i]) out.push_back(std::move((*all)[i]));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ModelInfo& a, const ModelInfo& b) { return a.Name < b.Name; });
  return out;
}

Result<int64_t> Ollama::ContextLength(const Ctx& ctx, const std::string& model) {
  Result<ShowInfo> info = show(ctx, model);
  if (!info) return Fail(info.error());
  constexpr std::string_view kSuffix = ".context_length";
  for (const auto& [key, value] : info->ModelInfoEntries) {
    if (key.size() < kSuffix.size() || !HasSuffix(key, kSuffix)) continue;
    // A null would otherwise read as a window of 0 tokens.
    int64_t n = 0;
    Result<void> ok = json::DecodeInt64(value, "value", n);
    if (value.is_null()) ok = Fail(json::TypeError(value, "value", "int64"));
    if (!ok) return Fail(Wrap(fmt::format("parsing {}: ", key), ok.error()));
    return n;
  }
  return Fail(Errorf("no context_length reported for {}", model));
}

Result<void> Ollama::LoadModel(const Ctx& ctx, const std::string& model,
                               const std::optional<Options>& options) {
  // A generate request without a prompt only loads the model; "options"
  // carries the window, so the chats that follow find it loaded as they
  // want it instead of reloading.
  std::string body = "{\"model\":" + jsonString(model);
  if (Result<void> opts = appendOptions(body, options); !opts) {
    return Fail(Wrap("marshal request: ", opts.error()));
  }
  body += ",\"stream\":false}";
  Result<HttpRequest> req = NewRequest("POST", BaseURL + "/api/generate", std::move(body));
  if (!req) return Fail(Wrap("build request: ", req.error()));
  req->Headers.emplace_back("Content-Type", "application/json");
  Result<std::unique_ptr<HttpResponse>> resp = HTTP->Do(ctx, *req);
  if (!resp) return Fail(Wrap("post to ollama: ", resp.error()));
  const std::string head = (*resp)->ReadAtMost(kChatErrorBodyBytes);
  (*resp)->Close();
  if ((*resp)->StatusCode() != 200) {
    return Fail(Errorf("ollama returned {}: {}", (*resp)->Status(), TrimSpace(head)));
  }
  return {};
}

}  // namespace nimbrel::backend
