#include "backend/stream_decoder.h"

#include <charconv>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"

namespace nimbrel::backend {

namespace {

// What an open container on the scanner's stack expects next.
constexpr uint8_t kObjectKey = 0;
constexpr uint8_t kObjectValue = 1;
constexpr uint8_t kArray = 2;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a run of plain string contents: the closing quote, a
// backslash, and control characters (which are not allowed there).
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte as syntax errors show it: 'x', or an escape for what does not print.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const std::string q = Quote(std::string_view(&c, 1));
  std::string out(q);
  out.front() = '\'';
  out.back() = '\'';
  return out;
}

Error syntaxError(char c, std::string_view where) {
  return Errorf("invalid character {} {}", quoteChar(c), where);
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Extractor reads the members a chunk needs out of one complete value that the
// scanner has already checked for syntax, so it only has to walk it.
class Extractor {
 public:
  explicit Extractor(std::string_view s) : s_(s) {}

  Result<ChatChunk> Chunk() {
    ChatChunk chunk;
    ws();
    if (peek() == 'n') return chunk;  // a null value decodes to an empty chunk
    auto r = members([&](std::string_view key) -> Result<void> {
      if (key == "message") return message(chunk);
      if (key == "done") return boolean("done", chunk.Done);
      if (key == "done_reason") return string("done_reason", chunk.DoneReason);
      if (key == "prompt_eval_count") return integer("prompt_eval_count", chunk.PromptEvalCount);
      if (key == "eval_count") return integer("eval_count", chunk.EvalCount);
      skip();
      return {};
    });
    if (!r) return Fail(r.error());
    return chunk;
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void ws() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  const char* kind() const {
    switch (peek()) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return "number";
    }
  }

  Error typeError(std::string_view field, std::string_view type) const {
    return Errorf("cannot unmarshal {} into chunk field {} of type {}", kind(), field, type);
  }

  // Consumes a null if one stands here.
  bool null() {
    if (peek() != 'n') return false;
    i_ += 4;
    return true;
  }

  // Calls f for each member of the object at the cursor, with the value's
  // first byte under the cursor; f consumes the value.
  template <typename F>
  Result<void> members(F&& f) {
    ++i_;  // '{'
    ws();
    if (peek() == '}') {
      ++i_;
      return {};
    }
    std::string scratch;
    while (true) {
      ws();
      std::string_view key = stringView(scratch);
      ws();
      ++i_;  // ':'
      ws();
      if (auto r = f(key); !r) return r;
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      ++i_;  // '}'
      return {};
    }
  }

  template <typename F>
  Result<void> elements(F&& f) {
    ++i_;  // '['
    ws();
    if (peek() == ']') {
      ++i_;
      return {};
    }
    while (true) {
      ws();
      if (auto r = f(); !r) return r;
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      ++i_;  // ']'
      return {};
    }
  }

  Result<void> message(ChatChunk& chunk) {
    if (null()) return {};
    if (peek() != '{') return Fail(typeError("message", "object"));
    return members([&](std::string_view key) -> Result<void> {
      if (key == "content") return string("message.content", chunk.Content);
      if (key == "thinking") return string("message.thinking", chunk.Thinking);
      if (key == "tool_calls") return toolCalls(chunk.ToolCalls);
      skip();
      return {};
    });
  }

  Result<void> toolCalls(std::vector<ToolCall>& calls) {
    calls.clear();  // a repeated key replaces the earlier list
    if (null()) return {};
    if (peek() != '[') return Fail(typeError("message.tool_calls", "array"));
    return elements([&]() -> Result<void> {
      ToolCall& call = calls.emplace_back();
      if (null()) return {};
      if (peek() != '{') return Fail(typeError("message.tool_calls", "object"));
      return members([&](std::string_view key) -> Result<void> {
        if (key != "function") {
          skip();
          return {};
        }
        if (null()) return {};
        if (peek() != '{') return Fail(typeError("message.tool_calls.function", "object"));
        return members([&](std::string_view fkey) -> Result<void> {
          if (fkey == "name") return string("message.tool_calls.function.name", call.Name);
          if (fkey == "arguments") {
            // Arguments stay exactly as the model wrote them.
            const size_t start = i_;
            skip();
            call.Arguments.assign(s_.substr(start, i_ - start));
            return {};
          }
          skip();
          return {};
        });
      });
    });
  }

  Result<void> string(std::string_view field, std::string& out) {
    if (null()) return {};
    if (peek() != '"') return Fail(typeError(field, "string"));
    std::string scratch;
    std::string_view v = stringView(scratch);
    out.assign(v);
    return {};
  }

  Result<void> boolean(std::string_view field, bool& out) {
    if (null()) return {};
    if (peek() == 't') {
      out = true;
      i_ += 4;
      return {};
    }
    if (peek() == 'f') {
      out = false;
      i_ += 5;
      return {};
    }
    return Fail(typeError(field, "bool"));
  }

  Result<void> integer(std::string_view field, int64_t& out) {
    if (null()) return {};
    const char c = peek();
    if (c != '-' && !isDigit(c)) return Fail(typeError(field, "int64"));
    const size_t start = i_;
    skip();
    std::string_view lit = s_.substr(start, i_ - start);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (ec != std::errc() || end != lit.data() + lit.size()) {
      return Fail(
          Errorf("cannot unmarshal number {} into chunk field {} of type int64", lit, field));
    }
    out = v;
    return {};
  }

  // Decodes the string at the cursor. Without escapes the result points into
  // the input; otherwise it is built in scratch.
  std::string_view stringView(std::string& scratch) {
    ++i_;  // '"'
    const size_t start = i_;
    unsigned char high = 0;  // any byte with the top bit set
    while (i_ < s_.size() && !kStringStops.stop[static_cast<unsigned char>(s_[i_])]) {
      high |= static_cast<unsigned char>(s_[i_]);
      ++i_;
    }
    const bool ascii = high < 0x80;
    if (peek() == '"') {
      std::string_view v = s_.substr(start, i_ - start);
      ++i_;
      if (ascii || utf8::Valid(v)) return v;
      scratch = utf8::Sanitize(v);
      return scratch;
    }
    scratch.assign(s_.substr(start, i_ - start));
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      if (c != '\\') {
        scratch += c;
        ++i_;
        continue;
      }
      const char e = peekAt(i_ + 1);
      i_ += 2;
      switch (e) {
        case 'b':
          scratch += '\b';
          break;
        case 'f':
          scratch += '\f';
          break;
        case 'n':
          scratch += '\n';
          break;
        case 'r':
          scratch += '\r';
          break;
        case 't':
          scratch += '\t';
          break;
        case 'u': {
          char32_t r = hex4();
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs with a following \uDC00-\uDFFF; alone it
            // is not a character.
            if (peekAt(i_) == '\\' && peekAt(i_ + 1) == 'u') {
              const size_t save = i_;
              i_ += 2;
              const char32_t low = hex4();
              if (low >= 0xDC00 && low < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              } else {
                i_ = save;
                r = utf8::kReplacement;
              }
            } else {
              r = utf8::kReplacement;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = utf8::kReplacement;
          }
          utf8::Append(scratch, r);
          break;
        }
        default:
          scratch += e;
          break;  // '"', '\\' and '/'
      }
    }
    if (!utf8::Valid(scratch)) scratch = utf8::Sanitize(scratch);
    return scratch;
  }

  char peekAt(size_t at) const { return at < s_.size() ? s_[at] : '\0'; }

  char32_t hex4() {
    char32_t r = 0;
    for (int k = 0; k < 4 && i_ < s_.size(); ++k, ++i_) r = r * 16 + hexValue(s_[i_]);
    return r;
  }

  void skipString() {
    ++i_;  // '"'
    while (i_ < s_.size()) {
      // The scanner has checked the string: jump from quote to quote and
      // stop at the first one not escaped by an odd run of backslashes.
      const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
      if (q == nullptr) {
        i_ = s_.size();
        return;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
      size_t slashes = 0;
      while (at - slashes > i_ && s_[at - slashes - 1] == '\\') ++slashes;
      i_ = at + 1;
      if (slashes % 2 == 0) return;
    }
  }

  // Moves past the value at the cursor.
  void skip() {
    const char c = peek();
    if (c == '"') {
      skipString();
      return;
    }
    if (c == '{' || c == '[') {
      size_t depth = 0;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == '"') {
          skipString();
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return;
        }
      }
      return;
    }
    while (i_ < s_.size()) {
      const char d = s_[i_];
      if (isSpace(d) || d == ',' || d == '}' || d == ']') return;
      ++i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

void StreamDecoder::Feed(std::string_view bytes) { buf_.append(bytes); }

bool StreamDecoder::fail(Error e) {
  err_ = std::move(e);
  return false;
}

bool StreamDecoder::beginValue(char c) {
  switch (c) {
    case '{':
    case '[':
      if (stack_.size() >= kMaxDepth) return fail(Error("exceeded max depth"));
      stack_.push_back(c == '{' ? kObjectKey : kArray);
      state_ = c == '{' ? State::kBeginKeyOrClose : State::kBeginElemOrClose;
      return true;
    case '"':
      state_ = State::kString;
      return true;
    case '-':
      state_ = State::kMinus;
      return true;
    case '0':
      state_ = State::kZero;
      return true;
    case 't':
      literal_ = "rue", literalName_ = "true", state_ = State::kLiteral;
      return true;
    case 'f':
      literal_ = "alse", literalName_ = "false", state_ = State::kLiteral;
      return true;
    case 'n':
      literal_ = "ull", literalName_ = "null", state_ = State::kLiteral;
      return true;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::kDigits;
        return true;
      }
      return fail(syntaxError(c, "looking for beginning of value"));
  }
}

bool StreamDecoder::closed(size_t i) {
  if (stack_.empty()) {
    valueEnd_ = i;
    return true;
  }
  state_ = State::kEndValue;
  return false;
}

bool StreamDecoder::scan() {
  const char* p = buf_.data();
  const size_t n = buf_.size();
  size_t i = scanned_;
  while (i < n) {
    const char c = p[i];
    switch (state_) {
      case State::kIdle:
        if (isSpace(c)) {
          pos_ = ++i;
          continue;
        }
        pos_ = i;
        if (c == '{') {
          stack_.push_back(kObjectKey);
          state_ = State::kBeginKeyOrClose;
          ++i;
          continue;
        }
        if (c == 'n') {
          literal_ = "ull", literalName_ = "null", state_ = State::kLiteral;
          ++i;
          continue;
        }
        // Every other value is known not to be a chunk from its first byte.
        if (c == '[') return fail(Error("cannot unmarshal array into a chat chunk"));
        if (c == '"') return fail(Error("cannot unmarshal string into a chat chunk"));
        if (c == 't' || c == 'f') return fail(Error("cannot unmarshal bool into a chat chunk"));
        if (c == '-' || isDigit(c)) return fail(Error("cannot unmarshal number into a chat chunk"));
        return fail(syntaxError(c, "looking for beginning of value"));

      case State::kBeginValue:
        if (isSpace(c)) {
          ++i;
          continue;
        }
        if (!beginValue(c)) return false;
        ++i;
        continue;

      case State::kBeginKeyOrClose:
        if (c == '}') {
          stack_.pop_back();
          ++i;
          if (closed(i)) return true;
          continue;
        }
        [[fallthrough]];
      case State::kBeginKey:
        if (isSpace(c)) {
          ++i;
          continue;
        }
        if (c == '"') {
          state_ = State::kString;
          ++i;
          continue;
        }
        return fail(syntaxError(c, "looking for beginning of object key string"));

      case State::kBeginElemOrClose:
        if (isSpace(c)) {
          ++i;
          continue;
        }
        if (c == ']') {
          stack_.pop_back();
          ++i;
          if (closed(i)) return true;
          continue;
        }
        if (!beginValue(c)) return false;
        ++i;
        continue;

      case State::kString: {
        // Most bytes of a stream are string contents: run over them at once.
        while (i < n && !kStringStops.stop[static_cast<unsigned char>(p[i])]) ++i;
        if (i == n) continue;
        const char b = p[i];
        ++i;
        if (b == '"') {
          state_ = State::kEndValue;
        } else if (b == '\\') {
          state_ = State::kEscape;
        } else {
          return fail(syntaxError(b, "in string literal"));
        }
        continue;
      }

      case State::kEscape:
        switch (c) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            state_ = State::kString;
            break;
          case 'u':
            state_ = State::kHex;
            hexLeft_ = 4;
            break;
          default:
            return fail(syntaxError(c, "in string escape code"));
        }
        ++i;
        continue;

      case State::kHex:
        if (!isHex(c)) return fail(syntaxError(c, "in \\u hexadecimal character escape"));
        if (--hexLeft_ == 0) state_ = State::kString;
        ++i;
        continue;

      case State::kMinus:
        if (c == '0') {
          state_ = State::kZero;
        } else if (c >= '1' && c <= '9') {
          state_ = State::kDigits;
        } else {
          return fail(syntaxError(c, "in numeric literal"));
        }
        ++i;
        continue;

      case State::kDigits:
        if (isDigit(c)) {
          ++i;
          continue;
        }
        [[fallthrough]];
      case State::kZero:
        if (c == '.') {
          state_ = State::kDot;
          ++i;
        } else if (c == 'e' || c == 'E') {
          state_ = State::kExponent;
          ++i;
        } else {
          state_ = State::kEndValue;  // this byte belongs to what follows the number
        }
        continue;

      case State::kDot:
        if (!isDigit(c)) return fail(syntaxError(c, "after decimal point in numeric literal"));
        state_ = State::kFraction;
        ++i;
        continue;

      case State::kFraction:
        if (isDigit(c)) {
          ++i;
        } else if (c == 'e' || c == 'E') {
          state_ = State::kExponent;
          ++i;
        } else {
          state_ = State::kEndValue;
        }
        continue;

      case State::kExponent:
        if (c == '+' || c == '-') {
          state_ = State::kExponentSign;
          ++i;
          continue;
        }
        [[fallthrough]];
      case State::kExponentSign:
        if (!isDigit(c)) return fail(syntaxError(c, "in exponent of numeric literal"));
        state_ = State::kExponentDigits;
        ++i;
        continue;

      case State::kExponentDigits:
        if (isDigit(c)) {
          ++i;
        } else {
          state_ = State::kEndValue;
        }
        continue;

      case State::kLiteral:
        if (c != *literal_) {
          return fail(Errorf("invalid character {} in literal {} (expecting {})", quoteChar(c),
                             literalName_, quoteChar(*literal_)));
        }
        ++literal_;
        ++i;
        if (*literal_ == '\0' && closed(i)) return true;
        continue;

      case State::kEndValue: {
        if (isSpace(c)) {
          ++i;
          continue;
        }
        uint8_t& top = stack_.back();
        if (top == kObjectKey) {
          if (c != ':') return fail(syntaxError(c, "after object key"));
          top = kObjectValue;
          state_ = State::kBeginValue;
          ++i;
          continue;
        }
        if (c == ',') {
          if (top == kObjectValue) {
            top = kObjectKey;
            state_ = State::kBeginKey;
          } else {
            state_ = State::kBeginValue;
          }
          ++i;
          continue;
        }
        if ((top == kObjectValue && c == '}') || (top == kArray && c == ']')) {
          stack_.pop_back();
          ++i;
          if (closed(i)) return true;
          continue;
        }
        return fail(syntaxError(
            c, top == kObjectValue ? "after object key:value pair" : "after array element"));
      }
    }
  }
  scanned_ = i;
  return false;
}

Result<std::optional<ChatChunk>> StreamDecoder::Next() {
  if (err_) return Fail(*err_);
  if (!scan()) {
    if (err_) return Fail(*err_);
    // Everything before the value in progress has been handed out: drop it,
    // so the buffer holds at most one partial value.
    if (state_ == State::kIdle) {
      buf_.clear();
      pos_ = scanned_ = 0;
    } else if (pos_ > 0) {
      buf_.erase(0, pos_);
      scanned_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() > kMaxValueBytes) {
      fail(Errorf("chat chunk larger than {} bytes", kMaxValueBytes));
      return Fail(*err_);
    }
    return std::nullopt;
  }
  Result<ChatChunk> chunk =
      Extractor(std::string_view(buf_).substr(pos_, valueEnd_ - pos_)).Chunk();
  pos_ = scanned_ = valueEnd_;
  state_ = State::kIdle;
  if (!chunk) {
    err_ = chunk.error();
    return Fail(*err_);
  }
  return std::optional<ChatChunk>(std::move(*chunk));
}

Result<void> StreamDecoder::End() const {
  if (err_) return Fail(*err_);
  if (state_ != State::kIdle) return Fail("unexpected EOF");
  return {};
}

}  // namespace nimbrel::backend
