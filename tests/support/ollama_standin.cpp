#include "support/ollama_standin.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace nimbrel::testing {

namespace {

// Output is collected and written once it reaches 64 KiB; a delay before a chunk flushes earlier
// so the client sees the pause at the right place.
constexpr size_t kFlushBytes = 64 * 1024;

// Quotes and escapes a string as a JSON string literal.
std::string q(std::string_view s) { return json::QuoteString(s); }

// The current time the way Ollama writes created_at.
std::string nowStamp() {
  const auto now = std::chrono::system_clock::now();
  // Split into whole seconds and the rest as nanoseconds, which prints as nine digits, so 5 ns
  // reads ".000000005Z".
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // UTC, matching the trailing Z.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:09}Z", buf, nanos);
}

// Copies what tests inspect: method, path, body, Content-Type, client port and Authorization; an
// absent header is recorded as empty.
RecordedRequest recorded(const httplib::Request& req) {
  return {req.method,      req.path,
          req.body,        req.get_header_value("Content-Type"),
          req.remote_port, req.get_header_value("Authorization")};
}

// What vLLM answers for a path it does not serve (Ollama's, in OpenAI mode).
constexpr std::string_view kOpenAINotFound = "{\"detail\":\"Not Found\"}";

// "model" is checked before "name"; an unparsable body or one without either gives an empty name.
std::string modelOf(const std::string& body) {
  Result<json::Json> doc = json::Parse(body);
  if (!doc || !doc->is_object()) return "";
  for (const char* key : {"model", "name"}) {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

std::string lastUserMessage(const std::string& body) {
  Result<json::Json> doc = json::Parse(body);
  if (!doc || !doc->is_object()) return "";
  auto msgs = doc->find("messages");
  if (msgs == doc->end() || !msgs->is_array()) return "";
  // Walks backwards so the latest user turn is found; one without "content" gives an empty string.
  for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
    if (it->is_object() && it->value("role", "") == "user") return it->value("content", "");
  }
  return "";
}

// Splits text into pieces of a word and the spaces after it, like tokens.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    // Each piece keeps the spaces after its word: "hi  there" gives "hi  " and "there". A leading
    // space becomes a piece of its own, and empty text gives no pieces.
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    while (j < text.size() && text[j] == ' ') ++j;
    out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
T number(const json::Json& obj, const char* key, T def) {
  auto it = obj.find(key);
  // A missing or non-numeric value falls back to def, so a script may leave any number out.
  if (it == obj.end() || !it->is_number()) return def;
  return it->get<T>();
}

std::string text(const json::Json& obj, const char* key, std::string def = {}) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

// Hex digits to bytes, for chunks a JSON script cannot hold as text (invalid
// UTF-8); a pair that is not hex ends the decoding.
std::string fromHex(std::string_view hex) {
  std::string out;
  // Reads two digits at a time; an odd final digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(std::string(hex.substr(i, 2)).c_str(), "%2x", &v) != 1) break;
    out += static_cast<char>(v);
  }
  return out;
}

// Defaults for a chunk: done_reason "stop", repeat 1, no delay. raw_hex replaces raw when both are
// given.
Result<StandinChunk> chunkFromScript(const json::Json& c) {
  if (!c.is_object()) return Fail("a chunk must be an object");
  StandinChunk chunk;
  chunk.Content = text(c, "content");
  chunk.Thinking = text(c, "thinking");
  chunk.Done = c.value("done", false);
  chunk.DoneReason = text(c, "done_reason", "stop");
  chunk.PromptEvalCount = number<int64_t>(c, "prompt_eval_count", 0);
  chunk.EvalCount = number<int64_t>(c, "eval_count", 0);
  chunk.Raw = text(c, "raw");
  if (const std::string hex = text(c, "raw_hex"); !hex.empty()) chunk.Raw = fromHex(hex);
  chunk.Delay = std::chrono::milliseconds(number<int64_t>(c, "delay_ms", 0));
  chunk.Repeat = number<size_t>(c, "repeat", 1);
  chunk.Error = text(c, "error");
  if (auto calls = c.find("tool_calls"); calls != c.end() && calls->is_array()) {
    for (const auto& call : *calls) {
      // Arguments are kept as compact JSON text, "{}" when absent, and are inserted into responses
      // unquoted.
      std::string args = call.contains("arguments") ? call["arguments"].dump() : "{}";
      chunk.ToolCalls.emplace_back(text(call, "name"), args);
    }
  }
  return chunk;
}

Result<StandinReply> replyFromScript(const json::Json& r) {
  if (!r.is_object()) return Fail("a reply must be an object");
  StandinReply reply;
  // Unset fields default to status 200, no delays, three argument fragments and a complete end.
  reply.Status = number<int>(r, "status", 200);
  reply.Body = text(r, "body");
  reply.HeaderDelay = std::chrono::milliseconds(number<int64_t>(r, "header_delay_ms", 0));
  reply.ChunkDelay = std::chrono::milliseconds(number<int64_t>(r, "chunk_delay_ms", 0));
  reply.Tail = text(r, "tail");
  reply.Echo = r.value("echo", false);
  reply.ArgumentPieces = number<size_t>(r, "argument_pieces", 3);
  reply.KeepAlive = r.value("keep_alive", false);
  reply.OmitDone = r.value("omit_done", false);
  const std::string end = text(r, "end", "complete");
  if (end == "cut") {
    reply.End = StandinEnd::kCut;
  } else if (end == "stall") {
    reply.End = StandinEnd::kStall;
  } else if (end != "complete") {
    return Fail(fmt::format("unknown end {}", q(end)));
  }
  // A "text" reply is split into word chunks plus a done chunk (counts 10 and 5 unless given); any
  // "chunks" listed are appended after that done chunk.
  if (auto t = r.find("text"); t != r.end() && t->is_string()) {
    StandinReply tr =
        TextReply(words(t->get<std::string>()), number<int64_t>(r, "prompt_eval_count", 10),
                  number<int64_t>(r, "eval_count", 5));
    reply.Chunks = std::move(tr.Chunks);
  }
  if (auto chunks = r.find("chunks"); chunks != r.end()) {
    if (!chunks->is_array()) return Fail("\"chunks\" must be an array");
    for (const auto& c : *chunks) {
      Result<StandinChunk> chunk = chunkFromScript(c);
      // The first bad chunk fails the whole reply.
      if (!chunk) return Fail(chunk.error());
      reply.Chunks.push_back(std::move(*chunk));
    }
  }
  return reply;
}

}  // namespace

// One content chunk per piece and a final done chunk carrying both token counts; with no pieces
// the reply is the done chunk alone.
StandinReply TextReply(std::vector<std::string> pieces, int64_t promptTokens,
                       int64_t completionTokens) {
  StandinReply reply;
  for (std::string& p : pieces) {
    StandinChunk c;
    c.Content = std::move(p);
    reply.Chunks.push_back(std::move(c));
  }
  StandinChunk done;
  done.Done = true;
  done.PromptEvalCount = promptTokens;
  done.EvalCount = completionTokens;
  reply.Chunks.push_back(std::move(done));
  return reply;
}

std::string OllamaStandin::RenderChunk(const StandinChunk& c, std::string_view model) {
  // A raw chunk is sent verbatim, with no newline added, so tests can send broken or partial
  // lines.
  if (!c.Raw.empty()) return c.Raw;
  std::string out = "{\"model\":" + q(model) + ",\"created_at\":" + q(nowStamp()) +
                    ",\"message\":{\"role\":\"assistant\",\"content\":" + q(c.Content);
  if (!c.Thinking.empty()) out += ",\"thinking\":" + q(c.Thinking);
  if (!c.ToolCalls.empty()) {
    out += ",\"tool_calls\":[";
    for (size_t i = 0; i < c.ToolCalls.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"function\":{\"name\":" + q(c.ToolCalls[i].first) +
             ",\"arguments\":" + c.ToolCalls[i].second + "}}";
    }
    out += ']';
  }
  out += '}';
  if (c.Done) {
    // The durations are fixed; only the reason and the two counts vary.
    out += fmt::format(
        ",\"done_reason\":{},\"done\":true,\"total_duration\":{},\"load_duration\":{},"
        "\"prompt_eval_count\":{},\"prompt_eval_duration\":{},\"eval_count\":{},"
        "\"eval_duration\":{}}}\n",
        q(c.DoneReason), 1843215637, 21871201, c.PromptEvalCount, 73812934, c.EvalCount,
        1745010230);
  } else {
    out += ",\"done\":false}\n";
  }
  return out;
}

// nextCall is shared by all chunks of one reply, so tool-call indexes keep counting across chunks:
// two calls in different chunks get 0 and 1.
std::string OllamaStandin::RenderSSE(const StandinChunk& c, std::string_view model,
                                     size_t argumentPieces, bool omitDone, size_t& nextCall) {
  if (!c.Raw.empty()) return c.Raw;
  const std::string head = fmt::format(
      "data: {{\"id\":\"chatcmpl-standin\",\"object\":\"chat.completion.chunk\","
      "\"created\":1714557600,\"model\":{},\"system_fingerprint\":\"fp_standin\","
      "\"choices\":[{{\"index\":0,\"delta\":{{",
      q(model));
  auto event = [&](std::string_view delta, std::string_view finish) {
    return head + std::string(delta) +
           "},\"logprobs\":null,\"finish_reason\":" + std::string(finish) + "}]}\n\n";
  };
  std::string out;
  // An error chunk produces only the error event, whatever else the chunk holds.
  if (!c.Error.empty()) {
    return fmt::format(
        "data: {{\"error\":{{\"object\":\"error\",\"message\":{},"
        "\"type\":\"InternalServerError\",\"param\":null,\"code\":500}}}}\n\n",
        q(c.Error));
  }
  if (!c.Thinking.empty()) out += event("\"reasoning_content\":" + q(c.Thinking), "null");
  if (!c.Content.empty())
    out += event("\"role\":\"assistant\",\"content\":" + q(c.Content), "null");
  bool called = false;
  for (const auto& [name, args] : c.ToolCalls) {
    const size_t index = nextCall++;
    called = true;
    // Each call opens with its name and empty arguments; the argument text follows in later events
    // under the same index.
    out += event(
        fmt::format("\"tool_calls\":[{{\"index\":{},\"id\":\"call_standin_{}\","
                    "\"type\":\"function\",\"function\":{{\"name\":{},\"arguments\":\"\"}}}}]",
                    index, index, q(name)),
        "null");
    // The argument text in fragments of about equal size, as a model
    // generates it token by token.
    const size_t pieces = std::max<size_t>(1, argumentPieces);
    // Ceiling division: 10 bytes in 3 pieces gives a step of 4, so fragments of 4, 4 and 2 bytes;
    // empty arguments send no fragment.
    const size_t step = std::max<size_t>(1, (args.size() + pieces - 1) / pieces);
    for (size_t at = 0; at < args.size();) {
      // Never inside a UTF-8 sequence: each fragment is valid text on its own.
      size_t end = std::min(args.size(), at + step);
      while (end < args.size() && (static_cast<unsigned char>(args[end]) & 0xC0) == 0x80) ++end;
      out +=
          event(fmt::format("\"tool_calls\":[{{\"index\":{},\"function\":{{\"arguments\":{}}}}}]",
                            index, q(args.substr(at, end - at))),
                "null");
      at = end;
    }
  }
  if (c.Done) {
    // Once any call has been sent in this reply, including in an earlier chunk, the finish reason
    // is tool_calls rather than the scripted reason.
    const std::string reason = called || nextCall > 0 ? "tool_calls" : c.DoneReason;
    out += event("", q(reason));
    out += fmt::format(
        "data: {{\"id\":\"chatcmpl-standin\",\"object\":\"chat.completion.chunk\","
        "\"created\":1714557600,\"model\":{},\"choices\":[],\"usage\":{{\"prompt_tokens\":{},"
        "\"total_tokens\":{},\"completion_tokens\":{}}}}}\n\n",
        q(model), c.PromptEvalCount, c.PromptEvalCount + c.EvalCount, c.EvalCount);
    // omitDone leaves out the terminating line so a client can be tested on a stream that stops
    // without it.
    if (!omitDone) out += "data: [DONE]\n\n";
  }
  return out;
}

// The caller must hold mu_; when several models share a name the last one wins.
std::optional<StandinModel> OllamaStandin::modelNamed(const std::string& name) const {
  std::optional<StandinModel> found;
  for (const StandinModel& m : models_) {
    if (m.Name == name) found = m;  // the last of several
  }
  return found;
}

void OllamaStandin::modelNotFound(httplib::Response& res, const std::string& name) {
  res.status = 404;
  res.set_content(fmt::format("{{\"error\":\"model '{}' not found\"}}", name),
                  "application/json; charset=utf-8");
}

OllamaStandin::OllamaStandin() : svr_(std::make_unique<httplib::Server>()) {
  using httplib::Request;
  using httplib::Response;
  // Enough workers for every parallel request a test makes, kept-alive
  // connections included.
  svr_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr_->set_keep_alive_max_count(1000);
  // Like Go's servers: no Nagle delay between the headers and the first chunk.
  svr_->set_tcp_nodelay(true);
  svr_->set_keep_alive_timeout(5);

  // A request on the endpoint of the other protocol gets the 404 body the active protocol's server
  // would send.
  auto chat = [this](const Request& req, Response& res, StandinProtocol protocol) {
    record(recorded(req));
    {
      std::lock_guard lock(mu_);
      if (protocol_ != protocol) {
        res.status = 404;
        if (protocol_ == StandinProtocol::kOpenAI) {
          res.set_content(std::string(kOpenAINotFound), "application/json");
        } else {
          res.set_content("404 page not found", "text/plain; charset=utf-8");
        }
        return;
      }
    }
    const bool openai = protocol == StandinProtocol::kOpenAI;
    StandinReply reply;
    {
      std::lock_guard lock(mu_);
      // Replies are used in queue order, one per chat request, whatever its content.
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      } else if (echo_) {
        reply.Echo = true;
      } else {
        res.status = 500;
        res.set_content(openai ? "{\"error\":{\"message\":\"stand-in: no reply scripted\"}}"
                               : "{\"error\":\"stand-in: no reply scripted\"}",
                        "application/json");
        return;
      }
    }
    // sleepFor fails only when Stop is under way; the request then ends with 503.
    if (reply.HeaderDelay.count() > 0 && !sleepFor(reply.HeaderDelay)) {
      res.status = 503;
      return;
    }
    if (reply.Status != 200) {
      res.status = reply.Status;
      res.set_content(reply.Body, openai ? "application/json" : "text/plain; charset=utf-8");
      return;
    }
    if (reply.Echo) {
      const std::string said = lastUserMessage(req.body);
      // Prompt tokens are estimated as a quarter of the request body (a 40-byte body counts 10),
      // completion tokens as the number of word pieces.
      StandinReply echo = TextReply(words(said), static_cast<int64_t>(req.body.size() / 4),
                                    static_cast<int64_t>(words(said).size()));
      reply.Chunks = std::move(echo.Chunks);
    }
    // Held in a shared_ptr because the provider lambda must be copyable and is called after this
    // handler has returned.
    auto shared = std::make_shared<StandinReply>(std::move(reply));
    const std::string model = modelOf(req.body);
    res.set_chunked_content_provider(
        openai ? "text/event-stream" : "application/x-ndjson",
        [this, shared, model, openai](size_t, httplib::DataSink& sink) {
          const StandinReply& r = *shared;
          size_t nextCall = 0;
          std::string buf;
          auto flush = [&] {
            if (buf.empty()) return true;
            const bool ok = sink.write(buf.data(), buf.size());
            buf.clear();
            return ok;
          };
          // Keeps the first chunk free of ChunkDelay: with ChunkDelay 50 ms and a chunk Delay of
          // 10 ms, the first waits 10 ms and each later one 60 ms.
          bool first = true;
          for (const StandinChunk& c : r.Chunks) {
            // Repetitions of one chunk share its rendering (and created_at),
            // so long replies stay cheap.
            const std::string rendered =
                openai ? RenderSSE(c, model, r.ArgumentPieces, r.OmitDone, nextCall)
                       : RenderChunk(c, model);
            for (size_t k = 0; k < c.Repeat; ++k) {
              if (openai && r.KeepAlive) buf += ": keep-alive\n\n";
              const auto delay = (first ? std::chrono::milliseconds(0) : r.ChunkDelay) + c.Delay;
              first = false;
              if (delay.count() > 0) {
                // Flushing before the sleep puts the earlier bytes on the wire before the pause; a
                // failed write or an interrupted sleep drops the connection.
                if (!flush() || !sleepFor(delay)) return false;
              }
              buf += rendered;
              if (buf.size() >= kFlushBytes && !flush()) return false;
            }
          }
          // Tail goes out after all chunks, even on a cut or stalled end.
          buf += r.Tail;
          if (!flush()) return false;
          // Cut and stalled replies are counted here, before the connection ends or hangs; a
          // complete reply is counted only after sink.done().
          if (r.End != StandinEnd::kComplete) replyWritten();
          switch (r.End) {
            case StandinEnd::kComplete:
              sink.done();
              replyWritten();
              return true;
            case StandinEnd::kCut:
              return false;  // drops the connection mid-body
            case StandinEnd::kStall:
              // Holds the connection open until Stop wakes the sleep.
              sleepFor(std::chrono::hours(24));
              return false;
          }
          return false;
        });
  };
  svr_->Post("/api/chat", [chat](const Request& req, Response& res) {
    chat(req, res, StandinProtocol::kOllama);
  });
  svr_->Post("/v1/chat/completions", [chat](const Request& req, Response& res) {
    chat(req, res, StandinProtocol::kOpenAI);
  });

  // Served only in OpenAI mode; a scripted tags answer replaces the model list here too.
  svr_->Get("/v1/models", [this](const Request& req, Response& res) {
    record(recorded(req));
    std::vector<StandinModel> models;
    {
      std::lock_guard lock(mu_);
      if (protocol_ != StandinProtocol::kOpenAI) {
        res.status = 404;
        res.set_content("404 page not found", "text/plain; charset=utf-8");
        return;
      }
      if (tagsAnswer_) {
        res.status = tagsAnswer_->first;
        res.set_content(tagsAnswer_->second, "application/json");
        return;
      }
      models = models_;
    }
    std::string out = "{\"object\":\"list\",\"data\":[";
    for (size_t i = 0; i < models.size(); ++i) {
      const StandinModel& m = models[i];
      if (i > 0) out += ',';
      out += fmt::format(
          "{{\"id\":{},\"object\":\"model\",\"created\":1714557600,\"owned_by\":\"stand-in\","
          "\"root\":{},\"parent\":null",
          q(m.Name), q(m.Name));
      // ContextLength holds JSON text, spliced in as it stands.
      if (m.ContextLength) out += ",\"max_model_len\":" + *m.ContextLength;
      out += '}';
    }
    out += "]}";
    res.set_content(out, "application/json");
  });

  svr_->Get("/api/tags", [this](const Request& req, Response& res) {
    record(recorded(req));
    // The delay is read and waited out before the protocol check, so it also holds back the 404 of
    // OpenAI mode.
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mu_);
      delay = tagsDelay_;
    }
    // A server that takes the connection and then says nothing.
    if (delay.count() > 0 && !sleepFor(delay)) {
      res.status = 503;
      return;
    }
    std::vector<StandinModel> models;
    {
      std::lock_guard lock(mu_);
      if (protocol_ == StandinProtocol::kOpenAI) {
        res.status = 404;
        res.set_content(std::string(kOpenAINotFound), "application/json");
        return;
      }
      if (tagsAnswer_) {
        res.status = tagsAnswer_->first;
        res.set_content(tagsAnswer_->second, "application/json; charset=utf-8");
        return;
      }
      models = models_;
    }
    std::string out = "{\"models\":[";
    for (size_t i = 0; i < models.size(); ++i) {
      const StandinModel& m = models[i];
      if (i > 0) out += ',';
      out += fmt::format(
          "{{\"name\":{0},\"model\":{0},\"modified_at\":{1},\"size\":{2},"
          "\"digest\":\"365c0bd3c000a25d28ddbf732fe1c6add414de7275464c4e4d1c3b5fcb5d8ad1\","
          "\"details\":{{\"parent_model\":\"\",\"format\":\"gguf\",\"family\":{3},"
          "\"families\":[{3}],\"parameter_size\":\"8.0B\",\"quantization_level\":\"Q4_K_M\"}}}}",
          q(m.Name), q(m.ModifiedAt), m.Size, q(m.Family));
    }
    out += "]}";
    res.set_content(out, "application/json; charset=utf-8");
  });

  // Counts shows running at once: showsNow_ rises while a show is inside its delay, and showsMax_
  // keeps the highest value for MaxConcurrentShows.
  svr_->Post("/api/show", [this](const Request& req, Response& res) {
    record(recorded(req));
    const std::string name = modelOf(req.body);
    std::optional<StandinModel> found;
    {
      std::lock_guard lock(mu_);
      if (protocol_ == StandinProtocol::kOpenAI) {
        res.status = 404;
        res.set_content(std::string(kOpenAINotFound), "application/json");
        return;
      }
      found = modelNamed(name);
      if (found) showsMax_ = std::max(showsMax_, ++showsNow_);
    }
    if (!found) return modelNotFound(res, name);
    if (found->ShowDelay.count() > 0) sleepFor(found->ShowDelay);
    {
      std::lock_guard lock(mu_);
      // Decremented whether the sleep ran out or Stop cut it short.
      --showsNow_;
    }
    // A scripted error status, or raw body, replaces the generated answer.
    if (found->ShowStatus != 200) {
      res.status = found->ShowStatus;
      res.set_content(found->ShowBody, "application/json; charset=utf-8");
      return;
    }
    if (!found->ShowRaw.empty()) {
      res.set_content(found->ShowRaw, "application/json; charset=utf-8");
      return;
    }
    std::string info = fmt::format(
        "\"general.architecture\":{0},\"general.file_type\":15,"
        "\"general.parameter_count\":8030261248,\"{1}.embedding_length\":4096",
        q(found->Family), found->Family);
    // The context length key is written only when the model has one, so tests can cover its
    // absence.
    if (found->ContextLength)
      info += fmt::format(",\"{}.context_length\":{}", found->Family, *found->ContextLength);
    std::string out = fmt::format(
        "{{\"license\":\"stand-in licence\",\"modelfile\":\"# Modelfile generated by the "
        "stand-in\","
        "\"parameters\":\"stop \\\"<|eot_id|>\\\"\",\"template\":\"{{{{ .Prompt }}}}\","
        "\"details\":{{\"parent_model\":\"\",\"format\":\"gguf\",\"family\":{0},"
        "\"families\":[{0}],\"parameter_size\":\"8.0B\",\"quantization_level\":\"Q4_K_M\"}},"
        "\"model_info\":{{{1}}}",
        q(found->Family), info);
    // Unset capabilities leave the key out, while an empty list sends an empty array.
    if (found->Capabilities) {
      out += ",\"capabilities\":[";
      for (size_t i = 0; i < found->Capabilities->size(); ++i) {
        if (i > 0) out += ',';
        out += q((*found->Capabilities)[i]);
      }
      out += ']';
    }
    out += fmt::format(",\"modified_at\":{}}}", q(found->ModifiedAt));
    res.set_content(out, "application/json; charset=utf-8");
  });

  // A generate request without a prompt loads the model and answers once,
  // as Ollama does: done with the reason "load".
  svr_->Post("/api/generate", [this](const Request& req, Response& res) {
    record(recorded(req));
    const std::string name = modelOf(req.body);
    std::optional<StandinModel> found;
    {
      std::lock_guard lock(mu_);
      found = modelNamed(name);
    }
    if (!found) return modelNotFound(res, name);
    // An interrupted load returns without setting a body or status.
    if (found->LoadDelay.count() > 0 && !sleepFor(found->LoadDelay)) return;
    if (found->LoadStatus != 200) {
      res.status = found->LoadStatus;
      res.set_content(found->LoadBody, "application/json; charset=utf-8");
      return;
    }
    res.set_content(fmt::format("{{\"model\":{},\"created_at\":{},\"response\":\"\",\"done\":true,"
                                "\"done_reason\":\"load\"}}",
                                q(name), q(nowStamp())),
                    "application/json; charset=utf-8");
  });

  // Everything else is recorded and answered like Ollama's router does.
  auto notFound = [this](const Request& req, Response& res) {
    record(recorded(req));
    res.status = 404;
    res.set_content("404 page not found", "text/plain; charset=utf-8");
  };
  svr_->Get(".*", notFound);
  svr_->Post(".*", notFound);

  // Asks for any free port on loopback, so parallel tests do not collide.
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // Serve before the constructor returns, so the first request finds it.
  while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stop runs again here; a second call finds the thread already joined and only sets the flag
// again.
OllamaStandin::~OllamaStandin() { Stop(); }

// stopping_ is set under the lock before notifying, so every sleepFor waiting now or later returns
// false at once.
void OllamaStandin::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    svr_->stop();
    thread_.join();
  }
}

// Returns true when the full time passed, false when Stop was called, before or during the wait.
bool OllamaStandin::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void OllamaStandin::record(const RecordedRequest& r) {
  std::function<void(const RecordedRequest&)> hook;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    hook = hook_;
  }
  if (hook) hook(r);
}

void OllamaStandin::QueueReply(StandinReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

void OllamaStandin::SetEcho(bool on) {
  std::lock_guard lock(mu_);
  echo_ = on;
}

void OllamaStandin::SetModels(std::vector<StandinModel> models) {
  std::lock_guard lock(mu_);
  models_ = std::move(models);
}

void OllamaStandin::SetProtocol(StandinProtocol p) {
  std::lock_guard lock(mu_);
  protocol_ = p;
}

void OllamaStandin::SetTagsAnswer(int status, std::string body) {
  std::lock_guard lock(mu_);
  tagsAnswer_.emplace(status, std::move(body));
}

void OllamaStandin::SetTagsDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  tagsDelay_ = delay;
}

void OllamaStandin::SetRequestHook(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<RecordedRequest> OllamaStandin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Matches the path exactly, query and all.
std::vector<RecordedRequest> OllamaStandin::Requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : requests_) {
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

void OllamaStandin::replyWritten() {
  std::lock_guard lock(mu_);
  ++repliesWritten_;
  cv_.notify_all();
}

// No timeout: blocks until n replies have been counted.
void OllamaStandin::AwaitRepliesWritten(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return repliesWritten_ >= n; });
}

int OllamaStandin::MaxConcurrentShows() const {
  std::lock_guard lock(mu_);
  return showsMax_;
}

// Type errors thrown while reading values, such as capabilities that are not a list of strings,
// come back as a script error.
Result<void> OllamaStandin::LoadScript(const json::Json& script) {
  // nlohmann throws on values of the wrong type; a bad script is an error.
  try {
    return loadScript(script);
  } catch (const json::Json::exception& e) {
    return Fail(Errorf("script: {}", e.what()));
  }
}

// Settings are applied as they are read, so a later error leaves earlier ones in effect. Only
// "openai" changes the protocol; "ollama" or no key leaves it as it was. Echo is always set, off
// when absent.
Result<void> OllamaStandin::loadScript(const json::Json& script) {
  if (!script.is_object()) return Fail("the script must be a JSON object");
  if (const std::string protocol = text(script, "protocol", "ollama"); protocol == "openai") {
    SetProtocol(StandinProtocol::kOpenAI);
  } else if (protocol != "ollama") {
    return Fail(fmt::format("unknown protocol {}", q(protocol)));
  }
  if (auto models = script.find("models"); models != script.end()) {
    if (!models->is_array()) return Fail("\"models\" must be an array");
    std::vector<StandinModel> list;
    for (const auto& m : *models) {
      if (!m.is_object()) return Fail("a model must be an object");
      StandinModel model;
      model.Name = text(m, "name");
      model.Size = number<int64_t>(m, "size", 0);
      // An absent modified_at or family keeps StandinModel's defaults.
      model.ModifiedAt = text(m, "modified_at", model.ModifiedAt);
      model.Family = text(m, "family", model.Family);
      if (auto caps = m.find("capabilities"); caps != m.end()) {
        if (caps->is_null()) {
          model.Capabilities.reset();
        } else {
          model.Capabilities = caps->get<std::vector<std::string>>();
        }
      }
      if (auto cl = m.find("context_length"); cl != m.end()) {
        if (cl->is_null()) {
          model.ContextLength.reset();
        } else {
          // Stored as JSON text: 8192 becomes "8192" and is written into answers unchanged.
          model.ContextLength = cl->dump();
        }
      }
      model.ShowRaw = text(m, "show_raw");
      model.ShowStatus = number<int>(m, "show_status", 200);
      model.ShowBody = text(m, "show_body");
      model.ShowDelay = std::chrono::milliseconds(number<int64_t>(m, "show_delay_ms", 0));
      model.LoadDelay = std::chrono::milliseconds(number<int64_t>(m, "load_delay_ms", 0));
      model.LoadStatus = number<int>(m, "load_status", 200);
      model.LoadBody = text(m, "load_body");
      list.push_back(std::move(model));
    }
    SetModels(std::move(list));
  }
  if (auto tags = script.find("tags"); tags != script.end() && tags->is_object()) {
    // A tags answer is set only when status or body is given, but the delay is always reset, to 0
    // when absent.
    if (tags->contains("status") || tags->contains("body")) {
      SetTagsAnswer(number<int>(*tags, "status", 200), text(*tags, "body"));
    }
    SetTagsDelay(std::chrono::milliseconds(number<int64_t>(*tags, "delay_ms", 0)));
  }
  SetEcho(script.value("echo", false));
  if (auto replies = script.find("replies"); replies != script.end()) {
    if (!replies->is_array()) return Fail("\"replies\" must be an array");
    for (const auto& r : *replies) {
      Result<StandinReply> reply = replyFromScript(r);
      // The first bad reply stops loading; replies queued before it stay queued.
      if (!reply) return Fail(reply.error());
      QueueReply(std::move(*reply));
    }
  }
  return {};
}

}  // namespace nimbrel::testing
