#include "backend/ollama.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "backend/stream_decoder.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_scan.h"
#include "base/strings.h"

namespace nimbrel::backend {

namespace {

using std::chrono::steady_clock;

// Bodies of /api/tags and /api/show are read whole; a server sending more than
// this is refused instead of filling memory.
constexpr size_t kMaxBodyBytes = size_t{64} << 20;

// A read of at least this many bytes is a burst: the server is well ahead of
// the reader.
constexpr size_t kBurstBytes = 16 * 1024;

// Error bodies are quoted in messages only up to these sizes.
constexpr size_t kChatErrorBodyBytes = 2048;
constexpr size_t kTagsErrorBodyBytes = 4096;

std::string jsonString(std::string_view s) { return json::QuoteString(s); }

Result<std::string> rawJSON(std::string_view raw, std::string_view what) {
  Result<std::string> r = json::CompactRaw(raw);
  if (!r) return Fail(Wrap(what, r.error()));
  return r;
}

// ---- /api/chat stream -------------------------------------------------------

// What the stream task shares with its idle watcher: the time of the last
// decoded chunk (the activity signal: a newer stamp re-arms the timer, however
// many chunks came in between), the idleFired flag, and `done`, set when the
// stream context ends so the watcher stops. The stream context itself is the
// third shared piece: the watcher cancels it when the timer fires.
struct IdleState {
  std::atomic<int64_t> lastActivity{0};  // steady_clock ticks
  std::atomic<bool> idleFired{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

int64_t nowTicks() { return steady_clock::now().time_since_epoch().count(); }

// The idle watcher thread: sleeps until IdleTimeout after the last activity;
// if no activity came meanwhile it sets idleFired and cancels the stream
// context (which aborts the transfer). Ends when the stream context is done.
void idleWatcher(IdleState& st, Context& streamCtx, std::chrono::nanoseconds timeout) {
  const auto limit = std::chrono::duration_cast<steady_clock::duration>(timeout);
  std::unique_lock lock(st.mu);
  while (!st.done) {
    const steady_clock::time_point deadline{steady_clock::duration(st.lastActivity.load()) + limit};
    if (steady_clock::now() >= deadline) {
      st.idleFired.store(true);
      lock.unlock();
      streamCtx.Cancel();
      return;
    }
    st.cv.wait_until(lock, deadline);
  }
}

Event textEvent(EventType type, std::string text) {
  Event ev;
  ev.Type = type;
  ev.Text = std::move(text);
  return ev;
}

// The stream task, one thread per successful Chat. It is the only reader of
// the response and the only writer of the queue. With the main thread (the
// queue's reader) it shares only the queue and the stream context (the reader
// cancels it by dropping the queue or its own context); with its idle watcher
// it shares IdleState and the stream context.
void streamTask(Ctx streamCtx, std::unique_ptr<HttpResponse> resp,
                std::shared_ptr<Channel<Event>> queue, std::chrono::nanoseconds idleTimeout) {
  IdleState idle;
  idle.lastActivity.store(nowTicks());
  const Context::CallbackId stopWatcher = streamCtx->OnDone([&idle] {
    std::lock_guard lock(idle.mu);
    idle.done = true;
    idle.cv.notify_all();
  });
  std::thread watcher(
      [&idle, &streamCtx, idleTimeout] { idleWatcher(idle, *streamCtx, idleTimeout); });

  // Clean-up on every way out: release the connection, cancel the stream
  // context (which ends the watcher), and close the queue last.
  auto finish = [&] {
    resp->Close();
    streamCtx->Cancel();
    watcher.join();
    streamCtx->RemoveCallback(stopWatcher);
    queue->Close();
  };
  // Ordinary events are dropped once the stream context is done; the task
  // then ends with the error that stopped it (below).
  auto send = [&](Event ev) { return queue->Send(std::move(ev), streamCtx.get()); };

  // Each hand-over costs the two threads a wake-up. When the server is far
  // ahead of the reader (one read brings a burst of kBurstBytes or more, i.e.
  // a hundred chunks and up), consecutive text fragments of the same kind from
  // that burst are joined into one event, so a backlog drains in a few
  // hand-overs instead of one per chunk. Text and order stay the same; at
  // the pace a model generates, every chunk remains its own event.
  bool burst = false;
  std::optional<Event> joined;  // text or thinking gathered during a burst
  auto flush = [&] {
    if (!joined) return true;
    Event ev = std::move(*joined);
    joined.reset();
    return send(std::move(ev));
  };
  auto emit = [&](Event ev) {
    const bool text = ev.Type == EventType::EventTextDelta || ev.Type == EventType::EventThinking;
    if (burst && text) {
      if (joined && joined->Type == ev.Type) {
        joined->Text += ev.Text;
        return true;
      }
      if (!flush()) return false;
      joined = std::move(ev);
      return true;
    }
    return flush() && send(std::move(ev));
  };

  StreamDecoder decoder;
  Error failure;
  // Hands over the events of one chunk in their order; false when a hand-over
  // was abandoned (the reader has gone or the stream context is done).
  auto deliver = [&](ChatChunk& chunk) {
    if (!chunk.Thinking.empty() &&
        !emit(textEvent(EventType::EventThinking, std::move(chunk.Thinking)))) {
      return false;
    }
    if (!chunk.Content.empty() &&
        !emit(textEvent(EventType::EventTextDelta, std::move(chunk.Content)))) {
      return false;
    }
    for (ToolCall& call : chunk.ToolCalls) {
      Event ev;
      ev.Type = EventType::EventToolCall;
      ev.Call = std::make_shared<ToolCall>(std::move(call));
      if (!emit(std::move(ev))) return false;
    }
    if (chunk.Done) {
      Event ev;
      ev.Type = EventType::EventDone;
      ev.StopReason = std::move(chunk.DoneReason);
      ev.Usage = std::make_shared<Usage>(Usage{chunk.PromptEvalCount, chunk.EvalCount});
      if (!emit(std::move(ev))) return false;
    }
    return true;
  };
  bool abandoned = false;
  while (true) {
    Result<std::optional<ChatChunk>> next = decoder.Next();
    if (!next) {
      failure = next.error();
      break;
    }
    if (*next) {
      idle.lastActivity.store(nowTicks());
      ChatChunk& chunk = **next;
      if (!deliver(chunk)) {
        abandoned = true;  // the stream context is done: its error follows
        break;
      }
      // Whatever follows the final chunk is not read.
      if (chunk.Done) return finish();
      continue;
    }
    // Nothing joined waits while the task waits for the network.
    if (!flush()) {
      abandoned = true;
      break;
    }
    Result<std::string_view> piece = resp->Read();
    if (!piece) {
      failure = piece.error();
      break;
    }
    if (piece->empty()) {
      // The server ended the body. Between values that is a plain end: the
      // reader sees the queue close without EventDone.
      if (Result<void> end = decoder.End(); !end) {
        failure = end.error();
        break;
      }
      return finish();
    }
    burst = piece->size() >= kBurstBytes;
    decoder.Feed(*piece);
  }
  // What arrived before a failure still reaches the reader, ahead of the error.
  if (!abandoned) flush();

  // Only a done stream context abandons a hand-over, and then its error is
  // the one reported; a reader that has gone releases the send at once.
  Event ev;
  ev.Type = EventType::EventError;
  if (idle.idleFired.load()) {
    ev.Err = Wrap(fmt::format("stream idle for {}: ", FormatDuration(idleTimeout)),
                  DeadlineExceededError());
  } else if (std::optional<Error> ctxErr = streamCtx->Err()) {
    ev.Err = *ctxErr;
  } else {
    ev.Err = Wrap("decode stream: ", failure);
  }
  // The error reaches a reader that is still reading, even though the stream
  // context may be done by now: an interrupted or stalled reply must end with
  // its error, not look complete. Only a reader that has gone releases it.
  queue->Send(std::move(ev));
  finish();
}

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

Result<std::string> EncodeChatRequest(const ChatRequest& req) {
  std::string out;
  out.reserve(256);
  out += "{\"model\":";
  out += jsonString(req.Model);
  out += ",\"messages\":[";
  for (size_t i = 0; i < req.Messages.size(); ++i) {
    const Message& m = req.Messages[i];
    if (i > 0) out += ',';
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
              rawJSON(call.Arguments, fmt::format("arguments of tool call {}: ", Quote(call.Name)));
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
  }
  out += ']';
  if (!req.Tools.empty()) {
    out += ",\"tools\":[";
    for (size_t i = 0; i < req.Tools.size(); ++i) {
      const ToolSpec& t = req.Tools[i];
      if (i > 0) out += ',';
      out += "{\"type\":\"function\",\"function\":{\"name\":";
      out += jsonString(t.Name);
      if (!t.Description.empty()) {
        out += ",\"description\":";
        out += jsonString(t.Description);
      }
      if (!t.Parameters.empty()) {
        auto params = rawJSON(t.Parameters, fmt::format("parameters of tool {}: ", Quote(t.Name)));
        if (!params) return Fail(params.error());
        out += ",\"parameters\":";
        out += *params;
      }
      out += "}}";
    }
    out += ']';
  }
  out += ",\"stream\":true";
  if (req.Options && !req.Options->empty()) {
    out += ",\"options\":{";
    bool first = true;
    for (const auto& [key, value] : *req.Options) {
      auto v = rawJSON(value, fmt::format("option {}: ", Quote(key)));
      if (!v) return Fail(v.error());
      if (!first) out += ',';
      first = false;
      out += jsonString(key);
      out += ':';
      out += *v;
    }
    out += '}';
  }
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

  auto queue = std::make_shared<Channel<Event>>();
  try {
    std::thread(streamTask, streamCtx, std::move(*resp), queue, IdleTimeout).detach();
  } catch (const std::system_error& e) {
    streamCtx->Cancel();
    return Fail(Errorf("start stream: {}", e.what()));
  }
  // A reader that drops the queue ends the transfer too.
  return std::make_unique<EventStream>(queue, [streamCtx] { streamCtx->Cancel(); });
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

  // One task per model, all at once. Each writes only its own keep flag; the
  // flags are read after every task has been joined. A model is dropped only
  // when the server names its capabilities and "tools" is not among them.
  std::vector<char> keep(all->size(), 0);
  auto check = [this, &ctx, &all, &keep](size_t i) {
    Result<std::vector<std::string>> caps = capabilities(ctx, (*all)[i].Name);
    keep[i] =
        !caps || caps->empty() || std::find(caps->begin(), caps->end(), "tools") != caps->end();
  };
  std::vector<std::thread> tasks;
  tasks.reserve(all->size());
  for (size_t i = 0; i < all->size(); ++i) {
    try {
      tasks.emplace_back(check, i);
    } catch (const std::system_error&) {
      check(i);  // no thread to be had: ask on this one
    }
  }
  for (std::thread& t : tasks) t.join();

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

}  // namespace nimbrel::backend
