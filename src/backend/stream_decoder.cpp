#include "backend/stream_decoder.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "backend/wire.h"

namespace nimbrel::backend {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Extractor reads the members a chunk needs out of one value: one the
// scanner has already checked, or, checking, text that may hold one.
class Extractor : ChunkFields {
 public:
  Extractor(std::string_view s, bool checking) : ChunkFields(s, checking) {}
  using ChunkFields::Offset;
  using ChunkFields::Ok;

  // Reads the chunk into chunk, emptied first; on failure what it holds is
  // to be dropped.
  Result<void> Chunk(ChatChunk& chunk) {
    chunk.Clear();
    if (c_.Null()) return {};  // a null value decodes to an empty chunk
    return c_.Members([&](std::string_view key) -> Result<void> {
      if (json::KeyIs(key, "message")) return message(chunk);
      if (json::KeyIs(key, "done")) return boolean("done", chunk.Done);
      if (json::KeyIs(key, "done_reason")) return string("done_reason", chunk.DoneReason);
      if (json::KeyIs(key, "prompt_eval_count"))
        return integer("prompt_eval_count", chunk.PromptEvalCount);
      if (json::KeyIs(key, "eval_count")) return integer("eval_count", chunk.EvalCount);
      if (json::KeyIs(key, "eval_duration")) return duration(chunk.EvalDuration);
      if (json::KeyIs(key, "created_at") && c_.Peek() == '"') {
        const size_t begin = c_.Offset();
        c_.Skip();
        stamp_ = ++stamps_ == 1 ? span{begin, c_.Offset()} : span{};
        return {};
      }
      c_.Skip();
      return {};
    });
  }

  // After a whole, valid chunk was read (from the start of text): its shape
  // when it carried nothing but one text string, for the chunks after it.
  std::optional<ChunkShape> Shape(std::string_view text, const ChatChunk& chunk) const {
    if (texts_ != 1 || text_.end == 0 || !chunk.ToolCalls.empty() || chunk.Done ||
        !chunk.DoneReason.empty() || chunk.PromptEvalCount != 0 || chunk.EvalCount != 0 ||
        chunk.EvalDuration != 0) {
      return std::nullopt;
    }
    ChunkShape shape;
    shape.Thinking = thinking_;
    span first = text_;
    span second;
    shape.TextSlot = 0;
    if (stamps_ == 1 && stamp_.end != 0) {
      shape.Slots = 2;
      first = std::min(text_, stamp_, [](span a, span b) { return a.begin < b.begin; });
      second = first.begin == text_.begin ? stamp_ : text_;
      shape.TextSlot = first.begin == text_.begin ? 0 : 1;
    }
    shape.Head.assign(text.substr(0, first.begin));
    const span last = shape.Slots == 2 ? second : first;
    if (shape.Slots == 2) shape.Between.assign(text.substr(first.end, second.begin - first.end));
    shape.Tail.assign(text.substr(last.end, Offset() - last.end));
    return shape;
  }

 private:
  Result<void> message(ChatChunk& chunk) {
    if (c_.Null()) return {};
    if (c_.Peek() != '{') return Fail(typeError("message", "object"));
    return c_.Members([&](std::string_view key) -> Result<void> {
      if (json::KeyIs(key, "content")) return text("message.content", chunk.Content, false);
      if (json::KeyIs(key, "thinking")) return text("message.thinking", chunk.Thinking, true);
      if (json::KeyIs(key, "tool_calls")) return toolCalls(chunk.ToolCalls);
      c_.Skip();
      return {};
    });
  }

  Result<void> toolCalls(std::vector<ToolCall>& calls) {
    calls.clear();  // a repeated key replaces the earlier list
    if (c_.Null()) return {};
    if (c_.Peek() != '[') return Fail(typeError("message.tool_calls", "array"));
    return c_.Elements([&]() -> Result<void> {
      ToolCall& call = calls.emplace_back();
      if (c_.Null()) return {};
      if (c_.Peek() != '{') return Fail(typeError("message.tool_calls", "object"));
      return c_.Members([&](std::string_view key) -> Result<void> {
        if (!json::KeyIs(key, "function")) {
          c_.Skip();
          return {};
        }
        if (c_.Null()) return {};
        if (c_.Peek() != '{') return Fail(typeError("message.tool_calls.function", "object"));
        return c_.Members([&](std::string_view fkey) -> Result<void> {
          if (json::KeyIs(fkey, "name"))
            return string("message.tool_calls.function.name", call.Name);
          if (json::KeyIs(fkey, "arguments")) {
            // Arguments stay exactly as the model wrote them.
            call.Arguments.assign(c_.Skip());
            return {};
          }
          c_.Skip();
          return {};
        });
      });
    });
  }

  // A text member, read as string reads it; where its string stands is
  // noted for Shape.
  Result<void> text(std::string_view field, std::string& out, bool thinking) {
    const bool isString = c_.Peek() == '"';
    const size_t begin = c_.Offset();
    if (auto r = string(field, out); !r) return r;
    ++texts_;
    text_ = isString ? span{begin, c_.Offset()} : span{};
    thinking_ = thinking;
    return {};
  }

  // Only shown to the user (as a speed), so a value that is not a whole
  // number of nanoseconds reads as unknown instead of failing the chunk.
  Result<void> duration(int64_t& out) {
    std::string_view lit = c_.Skip();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    out = (ec == std::errc() && end == lit.data() + lit.size() && v > 0) ? v : 0;
    return {};
  }

  struct span {
    size_t begin = 0;
    size_t end = 0;  // 0: none
  };
  int texts_ = 0;  // text members read
  span text_;      // the last one's string
  bool thinking_ = false;
  int stamps_ = 0;  // "created_at" strings skipped
  span stamp_;      // the last one
};

// Every value but an object or null is known not to be a chunk from its first
// byte; the error says so before the value is read.
std::optional<Error> notAChunk(char c) {
  if (c == '[') return Error("cannot unmarshal array into a chat chunk");
  if (c == '"') return Error("cannot unmarshal string into a chat chunk");
  if (c == 't' || c == 'f') return Error("cannot unmarshal bool into a chat chunk");
  if (c == '-' || (c >= '0' && c <= '9')) return Error("cannot unmarshal number into a chat chunk");
  return std::nullopt;
}

}  // namespace

void StreamDecoder::Feed(std::string_view bytes) { buf_.append(bytes); }

Result<bool> StreamDecoder::Next(ChatChunk& chunk) {
  if (err_) return Fail(*err_);
  if (scanner_.Idle()) {
    size_t first = pos_;
    while (first < buf_.size() && isSpace(buf_[first])) ++first;
    if (first < buf_.size()) {
      if (auto e = notAChunk(buf_[first])) {
        err_ = std::move(e);
        return Fail(*err_);
      }
      if (fastChunk(first, chunk)) return true;
    }
  } else if (fastChunk(scanner_.ValueStart(), chunk)) {
    return true;
  }
  const json::Scanner::Step step = scanner_.Scan(buf_);
  if (step == json::Scanner::Step::kError) {
    err_ = scanner_.Err();
    return Fail(*err_);
  }
  if (step == json::Scanner::Step::kMore) {
    // Everything before the value in progress has been handed out: drop it,
    // so the buffer holds at most one partial value.
    const size_t drop = scanner_.Idle() ? buf_.size() : scanner_.ValueStart();
    if (drop > 0) {
      buf_.erase(0, drop);
      scanner_.Drop(drop);
      pos_ = 0;
    }
    if (buf_.size() > kMaxValueBytes) {
      err_ = Errorf("chat chunk larger than {} bytes", kMaxValueBytes);
      return Fail(*err_);
    }
    return false;
  }
  beginChunk();
  const size_t start = scanner_.ValueStart();
  const size_t end = scanner_.ValueEnd();
  Result<void> read =
      Extractor(std::string_view(buf_).substr(start, end - start), /*checking=*/false).Chunk(chunk);
  scanner_.Restart();
  pos_ = end;
  if (!read) {
    err_ = read.error();
    return Fail(*err_);
  }
  return true;
}

bool StreamDecoder::mayEnd(size_t first) {
  // Each byte of a chunk is looked at once for a line break.
  const size_t from = first + newlineSearched_;
  if (from < buf_.size() && std::memchr(buf_.data() + from, '\n', buf_.size() - from) != nullptr) {
    return true;
  }
  newlineSearched_ = buf_.size() - first;
  // A chunk ends in '}' (or null's 'l'); more than a few spaces after the
  // last byte are taken as a possible end rather than looked through.
  constexpr size_t kLookBack = 16;
  for (size_t i = buf_.size(); i > first && buf_.size() - i < kLookBack; --i) {
    const char c = buf_[i - 1];
    if (!isSpace(c)) return c == '}' || c == 'l';
  }
  return true;
}

bool StreamDecoder::fastChunk(size_t first, ChatChunk& out) {
  if (fastTries_ >= kFastTries || !mayEnd(first)) return false;
  ++fastTries_;
  const std::string_view text = std::string_view(buf_).substr(first);
  size_t end = 0;
  if (shape_ && shape_->Read(text, out, end)) {
    beginChunk();
    pos_ = first + end;
    scanner_.Reset(pos_);
    return true;
  }
  Extractor fast(text, /*checking=*/true);
  if (!fast.Chunk(out) || !fast.Ok()) return false;
  if (std::optional<ChunkShape> shape = fast.Shape(text, out)) shape_ = std::move(shape);
  beginChunk();
  pos_ = first + fast.Offset();
  scanner_.Reset(pos_);
  return true;
}

bool ChunkShape::Read(std::string_view text, ChatChunk& out, size_t& end) const {
  if (!text.starts_with(Head)) return false;
  size_t at = Head.size();
  std::string_view value;
  std::string scratch[2];  // a slot's decoded text, when it needed decoding
  for (int slot = 0; slot < Slots; ++slot) {
    if (slot == 1) {
      if (text.substr(at, Between.size()) != Between) return false;
      at += Between.size();
    }
    // One string, checked as the whole chunk's read would check it.
    if (at >= text.size() || text[at] != '"') return false;
    json::Cursor c = json::Cursor::Checking(text.substr(at));
    const std::string_view s = c.String(scratch[slot]);
    if (!c.Ok()) return false;
    if (slot == TextSlot) value = s;
    at += c.Offset();
  }
  if (text.substr(at, Tail.size()) != Tail) return false;
  out.Clear();
  (Thinking ? out.Thinking : out.Content).assign(value);
  end = at + Tail.size();
  return true;
}

Result<void> StreamDecoder::End() const {
  if (err_) return Fail(*err_);
  if (!scanner_.Idle()) return Fail("unexpected EOF");
  return {};
}

}  // namespace nimbrel::backend
