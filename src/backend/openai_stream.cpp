#include "backend/openai_stream.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "backend/wire.h"
#include "base/json_scan.h"
#include "base/strings.h"

namespace nimbrel::backend {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool blank(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

// One fragment of a tool call as a chunk carries it.
struct callFragment {
  std::optional<int64_t> Index;
  std::string ID;
  std::string Name;
  std::string Arguments;
};

// What one chunk carries, in the order the events are made.
struct openAIChunk {
  std::string Reasoning;
  std::string Content;
  std::vector<callFragment> Calls;
  std::optional<std::string> FinishReason;
  std::optional<Usage> Tokens;
  std::optional<std::string> ErrorMessage;
  // Where the one text value read (content or reasoning) stands in the
  // chunk's text, from its opening quote to just past its closing one; set
  // only when exactly one such string was read.
  size_t TextBegin = 0;
  size_t TextEnd = 0;
  bool TextIsReasoning = false;

  // Nothing but one text value: a chunk whose shape later ones may share
  // (see OpenAIStreamDecoder::sameShape).
  bool OnlyText() const {
    return TextEnd > TextBegin && Calls.empty() && !FinishReason && !Tokens && !ErrorMessage;
  }
};

// Reads the members a chunk needs out of one value the scanner has checked,
// or, checking, out of text that may hold one; the type errors are worded
// like the Ollama stream's.
class extractor : ChunkFields {
 public:
  extractor(std::string_view s, bool checking) : ChunkFields(s, checking) {}
  using ChunkFields::Offset;
  using ChunkFields::Ok;

  // Reads the chunk. With from > 0 the text before it is known to be a
  // chunk's opening and members that are not read, up to and including a
  // ',' (see Opening), and reading starts there.
  Result<openAIChunk> Chunk(size_t from = 0) {
    openAIChunk chunk;
    auto member = [&](std::string_view key) -> Result<void> {
      if (json::KeyIs(key, "choices")) return read(choices(chunk));
      if (json::KeyIs(key, "usage")) return read(usage(chunk));
      if (json::KeyIs(key, "error")) return read(error(chunk));
      c_.Skip();
      if (!reading_) skipped_ = c_.Offset();
      return {};
    };
    if (from > 0) {
      if (auto r = c_.MembersFrom(from, member); !r) return Fail(r.error());
      return chunk;
    }
    if (c_.Null()) return chunk;
    if (c_.Peek() != '{') return Fail(Errorf("cannot unmarshal {} into a chat chunk", c_.Kind()));
    if (auto r = c_.Members(member); !r) return Fail(r.error());
    return chunk;
  }

  // After a whole, valid chunk was read from its start: the length of its
  // opening '{' and the members before the first one read, with the ','
  // after them, or 0. Servers repeat these (id, object, created, model, ...)
  // in every chunk of a stream.
  size_t Opening(std::string_view text) const {
    if (skipped_ == 0 || skipped_ >= text.size() || text[skipped_] != ',') return 0;
    return skipped_ + 1;
  }

 private:
  Result<void> choices(openAIChunk& chunk) {
    if (c_.Null()) return {};
    if (c_.Peek() != '[') return Fail(typeError("choices", "array"));
    return c_.Elements([&]() -> Result<void> {
      if (c_.Null()) return {};
      if (c_.Peek() != '{') return Fail(typeError("choices", "object"));
      return c_.Members([&](std::string_view key) -> Result<void> {
        if (json::KeyIs(key, "delta")) return delta(chunk);
        if (json::KeyIs(key, "finish_reason")) {
          if (c_.Null()) return {};
          std::string reason;
          if (auto r = string("choices.finish_reason", reason); !r) return r;
          chunk.FinishReason = std::move(reason);
          return {};
        }
        c_.Skip();
        return {};
      });
    });
  }

  Result<void> delta(openAIChunk& chunk) {
    if (c_.Null()) return {};
    if (c_.Peek() != '{') return Fail(typeError("choices.delta", "object"));
    return c_.Members([&](std::string_view key) -> Result<void> {
      if (json::KeyIs(key, "content")) return append("choices.delta.content", chunk.Content, chunk);
      // vLLM and llama.cpp name the reasoning "reasoning_content"; some
      // gateways name it "reasoning".
      if (json::KeyIs(key, "reasoning_content") || json::KeyIs(key, "reasoning")) {
        return append("choices.delta.reasoning_content", chunk.Reasoning, chunk);
      }
      if (json::KeyIs(key, "tool_calls")) return toolCalls(chunk.Calls);
      c_.Skip();
      return {};
    });
  }

  Result<void> toolCalls(std::vector<callFragment>& calls) {
    if (c_.Null()) return {};
    if (c_.Peek() != '[') return Fail(typeError("choices.delta.tool_calls", "array"));
    return c_.Elements([&]() -> Result<void> {
      if (c_.Null()) return {};
      if (c_.Peek() != '{') return Fail(typeError("choices.delta.tool_calls", "object"));
      callFragment& call = calls.emplace_back();
      return c_.Members([&](std::string_view key) -> Result<void> {
        if (json::KeyIs(key, "index")) {
          if (c_.Null()) return {};
          int64_t n = 0;
          if (auto r = integer("choices.delta.tool_calls.index", n); !r) return r;
          call.Index = n;
          return {};
        }
        if (json::KeyIs(key, "id")) return string("choices.delta.tool_calls.id", call.ID);
        if (!json::KeyIs(key, "function")) {
          c_.Skip();
          return {};
        }
        if (c_.Null()) return {};
        if (c_.Peek() != '{') return Fail(typeError("choices.delta.tool_calls.function", "object"));
        return c_.Members([&](std::string_view fkey) -> Result<void> {
          if (json::KeyIs(fkey, "name"))
            return string("choices.delta.tool_calls.function.name", call.Name);
          if (json::KeyIs(fkey, "arguments")) {
            return string("choices.delta.tool_calls.function.arguments", call.Arguments);
          }
          c_.Skip();
          return {};
        });
      });
    });
  }

  Result<void> usage(openAIChunk& chunk) {
    if (c_.Null()) return {};
    if (c_.Peek() != '{') return Fail(typeError("usage", "object"));
    Usage u;
    auto r = c_.Members([&](std::string_view key) -> Result<void> {
      if (json::KeyIs(key, "prompt_tokens")) return integer("usage.prompt_tokens", u.PromptTokens);
      if (json::KeyIs(key, "completion_tokens"))
        return integer("usage.completion_tokens", u.CompletionTokens);
      c_.Skip();
      return {};
    });
    if (!r) return r;
    chunk.Tokens = u;
    return {};
  }

  // {"error": {"message": "..."}}, or a bare text as some servers send.
  Result<void> error(openAIChunk& chunk) {
    if (c_.Null()) return {};
    std::string message;
    if (c_.Peek() == '"') {
      if (auto r = string("error", message); !r) return r;
    } else if (c_.Peek() == '{') {
      auto r = c_.Members([&](std::string_view key) -> Result<void> {
        if (json::KeyIs(key, "message")) return string("error.message", message);
        c_.Skip();
        return {};
      });
      if (!r) return r;
    } else {
      return Fail(typeError("error", "object"));
    }
    chunk.ErrorMessage = message.empty() ? "unknown error" : std::move(message);
    return {};
  }

  // A member that is read ends the opening.
  Result<void> read(Result<void> r) {
    reading_ = true;
    return r;
  }

  Result<void> append(std::string_view field, std::string& out, openAIChunk& chunk) {
    if (c_.Null()) return {};
    if (c_.Peek() != '"') return Fail(typeError(field, "string"));
    const size_t begin = c_.Offset();
    std::string scratch;
    out.append(c_.String(scratch));
    // A second text value makes the chunk more than one value's shape.
    chunk.TextBegin = texts_++ == 0 ? begin : 0;
    chunk.TextEnd = texts_ == 1 ? c_.Offset() : 0;
    chunk.TextIsReasoning = &out == &chunk.Reasoning;
    return {};
  }

  bool reading_ = false;  // a member the chunk is read for has begun
  int texts_ = 0;         // text values read
  size_t skipped_ = 0;    // where the members skipped before it end
};

// Reads the chunk in data: a whole, valid one (nearly every one) in one
// checking pass; anything else through the scanner, which says what is wrong.
// opening holds the opening of the last chunk read in one pass (see
// extractor::Opening): a chunk that starts with the same bytes is read from
// where they end, since the same bytes in the same place were found valid
// and hold nothing read. opening is updated.
Result<openAIChunk> readChunk(std::string_view data, std::string& opening) {
  const size_t from = !opening.empty() && data.starts_with(opening) ? opening.size() : 0;
  extractor fast(data, /*checking=*/true);
  Result<openAIChunk> c = fast.Chunk(from);
  if (c && fast.Ok() && blank(data.substr(fast.Offset()))) {
    if (from == 0) opening.assign(data.substr(0, fast.Opening(data)));
    return c;
  }
  opening.clear();

  json::Scanner scanner(OpenAIStreamDecoder::kMaxDepth);
  switch (scanner.Scan(data, /*last=*/true)) {
    case json::Scanner::Step::kError:
      return Fail(scanner.Err());
    case json::Scanner::Step::kMore:
      return Fail("unexpected end of JSON input");
    case json::Scanner::Step::kValue:
      break;
  }
  if (!blank(data.substr(scanner.ValueEnd()))) {
    return Fail("invalid data after the chunk's JSON value");
  }
  return extractor(data.substr(0, scanner.ValueEnd()), /*checking=*/false).Chunk();
}

}  // namespace

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(secret, from)) != std::string::npos; from = at + secret.size()) {
    out.append(text, from, at - from);
    out.append("xxxxx");
  }
  if (from == 0) return text;
  out.append(text, from);
  return out;
}

Result<ChunkDecoder::Step> OpenAIStreamDecoder::Next(std::vector<Event>& out) {
  if (err_) return Fail(*err_);
  auto fail = [&](Error e) -> Result<Step> {
    err_ = std::move(e);
    return Fail(*err_);
  };
  Result<std::optional<SseEvent>> ev = sse_.Next();
  if (!ev) return fail(ev.error());
  if (!*ev) return Step::kMore;
  const std::string_view data = TrimSpace((*ev)->Data);
  if (shape_ && sameShape(data, out)) return Step::kUnit;
  if (data == "[DONE]") {
    if (auto r = flushCalls(out); !r) return fail(r.error());
    done(out);
    return Step::kFinal;
  }
  bool failed = false;
  if (auto r = chunk(data, out, failed); !r) return fail(r.error());
  return failed ? Step::kFinal : Step::kUnit;
}

Result<void> OpenAIStreamDecoder::chunk(std::string_view data, std::vector<Event>& out,
                                        bool& failed) {
  Result<openAIChunk> c = readChunk(data, opening_);
  if (!c) return Fail(c.error());
  if (c->OnlyText()) {
    shape_.emplace(textShape{std::string(data.substr(0, c->TextBegin)),
                             std::string(data.substr(c->TextEnd)), c->TextIsReasoning});
  }

  if (c->ErrorMessage) {
    // What arrived before the error is still the reader's; the error ends
    // the reply.
    Event& ev = out.emplace_back();
    ev.Type = EventType::EventError;
    ev.Err = Error("server error: " + MaskSecret(std::move(*c->ErrorMessage), Secret));
    failed = true;
    return {};
  }
  if (!c->Reasoning.empty()) AppendText(out, EventType::EventThinking) = std::move(c->Reasoning);
  if (!c->Content.empty()) AppendText(out, EventType::EventTextDelta) = std::move(c->Content);
  for (callFragment& f : c->Calls) {
    // A fragment without an index continues the last call, unless it names
    // a new id: some servers leave the index out when there is one call.
    size_t at = calls_.empty() ? 0 : calls_.size() - 1;
    if (f.Index) {
      if (*f.Index < 0 || static_cast<uint64_t>(*f.Index) >= kMaxToolCalls) {
        return Fail(Errorf("tool call index {} out of range", *f.Index));
      }
      at = static_cast<size_t>(*f.Index);
    } else if (!f.ID.empty() && !calls_.empty() && !calls_.back().ID.empty() &&
               calls_.back().ID != f.ID) {
      at = calls_.size();
    }
    if (at >= kMaxToolCalls) return Fail(Errorf("more than {} tool calls", kMaxToolCalls));
    if (at >= calls_.size()) calls_.resize(at + 1);
    pendingCall& call = calls_[at];
    if (!f.ID.empty()) call.ID = std::move(f.ID);
    // The name comes whole in the call's first fragment; servers that repeat
    // it in later fragments must not double it.
    if (call.Name.empty()) call.Name = std::move(f.Name);
    if (call.Arguments.size() + f.Arguments.size() > kMaxArgumentBytes) {
      return Fail(Errorf("arguments of tool call {} larger than {} bytes", Quote(call.Name),
                         kMaxArgumentBytes));
    }
    call.Arguments += f.Arguments;
  }
  if (c->FinishReason) {
    finished_ = true;
    finishReason_ = std::move(*c->FinishReason);
    if (auto r = flushCalls(out); !r) return r;
  }
  if (c->Tokens) usage_ = *c->Tokens;
  return {};
}

bool OpenAIStreamDecoder::sameShape(std::string_view data, std::vector<Event>& out) const {
  const textShape& shape = *shape_;
  if (data.size() < shape.Before.size() + shape.After.size() + 2 ||
      !data.starts_with(shape.Before) || !data.ends_with(shape.After)) {
    return false;
  }
  // What stands between must be one string and nothing else; it is checked
  // as the whole chunk's read would check it.
  const std::string_view value =
      data.substr(shape.Before.size(), data.size() - shape.Before.size() - shape.After.size());
  if (value.front() != '"') return false;
  json::Cursor c = json::Cursor::Checking(value);
  std::string scratch;
  const std::string_view text = c.String(scratch);
  if (!c.Ok() || c.Offset() != value.size()) return false;
  if (!text.empty()) {
    AppendText(out, shape.Reasoning ? EventType::EventThinking : EventType::EventTextDelta)
        .assign(text);
  }
  return true;
}

Result<void> OpenAIStreamDecoder::flushCalls(std::vector<Event>& out) {
  for (pendingCall& call : calls_) {
    // A slot never filled (indexes that skip a number) is no call.
    if (call.ID.empty() && call.Name.empty() && call.Arguments.empty()) continue;
    // A call without parameters may come with no argument text at all.
    if (blank(call.Arguments)) call.Arguments = "{}";
    if (Result<std::string> ok = json::CompactRaw(call.Arguments); !ok) {
      return Fail(Wrap(fmt::format("arguments of tool call {}: ", Quote(call.Name)), ok.error()));
    }
    Event& ev = out.emplace_back();
    ev.Type = EventType::EventToolCall;
    ev.Call = std::make_shared<ToolCall>(
        ToolCall{std::move(call.Name), std::move(call.Arguments), std::move(call.ID)});
  }
  calls_.clear();
  return {};
}

void OpenAIStreamDecoder::done(std::vector<Event>& out) {
  Event& ev = out.emplace_back();
  ev.Type = EventType::EventDone;
  ev.StopReason = finishReason_;
  ev.Usage = std::make_shared<Usage>(usage_);
}

Result<void> OpenAIStreamDecoder::End(std::vector<Event>& out) {
  if (err_) return Fail(*err_);
  // Without "[DONE]" the reply is whole only when its choice finished; a cut
  // before that must not pass for a complete answer.
  if (!finished_) {
    err_ = Error("unexpected EOF");
    return Fail(*err_);
  }
  if (auto r = flushCalls(out); !r) {
    err_ = r.error();
    return Fail(*err_);
  }
  done(out);
  return {};
}

}  // namespace nimbrel::backend
