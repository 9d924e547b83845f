#include "base/json_scan.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace nimbrel::json {

namespace {

// What an open container on the scanner's stack expects next.
constexpr uint8_t kObjectKey = 0;
constexpr uint8_t kObjectValue = 1;
constexpr uint8_t kArray = 2;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte as syntax errors show it: 'x', or an escape for what does not print.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = Quote(std::string_view(&c, 1));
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

// Writes text as a JSON string literal. With html set, <, > and & become
// \u escapes, as in the bodies this program sends.
void writeString(std::string_view text, bool html, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (b) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '<':
        esc = html ? "\\u003c" : nullptr;
        break;
      case '>':
        esc = html ? "\\u003e" : nullptr;
        break;
      case '&':
        esc = html ? "\\u0026" : nullptr;
        break;
      default:
        break;
    }
    if (esc == nullptr && b >= 0x20) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    if (esc != nullptr) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

}  // namespace

// ---- Scanner ----------------------------------------------------------------

Scanner::Step Scanner::fail(Error e) {
  err_ = std::move(e);
  state_ = State::kFailed;
  return Step::kError;
}

void Scanner::Restart() {
  assert(state_ == State::kDone);
  state_ = State::kIdle;
  scanned_ = start_ = end_;
}

void Scanner::Drop(size_t n) {
  assert(n <= scanned_ && (state_ == State::kIdle || n <= start_));
  scanned_ -= n;
  start_ = start_ >= n ? start_ - n : 0;
  end_ = end_ >= n ? end_ - n : 0;
}

void Scanner::Reset(size_t at) {
  assert(state_ != State::kFailed);
  state_ = State::kIdle;
  stack_.clear();
  scanned_ = start_ = end_ = at;
}

[[gnu::always_inline]] inline bool Scanner::beginValue(char c) {
  switch (c) {
    case '{':
    case '[':
      if (stack_.size() >= maxDepth_) {
        fail(Error("exceeded max depth"));
        return false;
      }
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
      fail(syntaxError(c, "looking for beginning of value"));
      return false;
  }
}

inline bool Scanner::closed(size_t i) {
  if (stack_.empty()) {
    end_ = i;
    state_ = State::kDone;
    return true;
  }
  state_ = State::kEndValue;
  return false;
}

Scanner::Step Scanner::Scan(std::string_view text, bool last) {
  if (state_ == State::kFailed) return Step::kError;
  if (state_ == State::kDone) return Step::kValue;
  const char* p = text.data();
  const size_t n = text.size();
  assert(scanned_ <= n);
  size_t i = scanned_;
  while (i < n) {
    const char c = p[i];
    switch (state_) {
      case State::kIdle:
        if (isSpace(c)) {
          ++i;
          continue;
        }
        start_ = i;
        if (!beginValue(c)) return Step::kError;
        ++i;
        continue;

      case State::kBeginValue:
        if (isSpace(c)) {
          ++i;
          continue;
        }
        if (!beginValue(c)) return Step::kError;
        ++i;
        continue;

      case State::kBeginKeyOrClose:
        if (c == '}') {
          stack_.pop_back();
          ++i;
          if (closed(i)) return Step::kValue;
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
          if (closed(i)) return Step::kValue;
          continue;
        }
        if (!beginValue(c)) return Step::kError;
        ++i;
        continue;

      case State::kString: {
        // Most bytes of a stream are string contents: run over them at once.
        unsigned char high = 0;  // the scanner leaves UTF-8 to the readers
        i = static_cast<size_t>(StringRunEnd(p + i, p + n, high) - p);
        if (i == n) continue;
        const char b = p[i];
        ++i;
        if (b == '"') {
          if (closed(i)) return Step::kValue;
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
        } else if (closed(i)) {  // this byte belongs to what follows the number
          return Step::kValue;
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
        } else if (closed(i)) {
          return Step::kValue;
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
        } else if (closed(i)) {
          return Step::kValue;
        }
        continue;

      case State::kLiteral:
        if (c != *literal_) {
          return fail(Errorf("invalid character {} in literal {} (expecting {})", quoteChar(c),
                             literalName_, quoteChar(*literal_)));
        }
        ++literal_;
        ++i;
        if (*literal_ == '\0' && closed(i)) return Step::kValue;
        continue;

      case State::kEndValue: {
        if (isSpace(c)) {
          ++i;
          continue;
        }
        // A value inside a container has ended; the top level never gets here.
        assert(!stack_.empty());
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
          if (closed(i)) return Step::kValue;
          continue;
        }
        return fail(syntaxError(
            c, top == kObjectValue ? "after object key:value pair" : "after array element"));
      }

      case State::kDone:
      case State::kFailed:
        assert(false && "handled before the loop");
        return Step::kError;
    }
  }
  scanned_ = i;
  // The end of the input ends a number at the top level.
  const bool inNumber = state_ == State::kZero || state_ == State::kDigits ||
                        state_ == State::kFraction || state_ == State::kExponentDigits;
  if (last && inNumber && stack_.empty()) {
    end_ = n;
    state_ = State::kDone;
    return Step::kValue;
  }
  return Step::kMore;
}

// ---- Cursor -----------------------------------------------------------------

const char* Cursor::Kind() {
  switch (Peek()) {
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

Result<void> Cursor::bad() {
  fail();
  // Made once: a checking cursor on a cut chunk gets here on every try.
  static const Error kInvalid("invalid JSON");
  return Fail(kInvalid);
}

bool Cursor::Bool() {
  const char c = Peek();
  return literal(c == 't' ? "true" : "false") && c == 't';
}

char32_t Cursor::hex4() {
  char32_t r = 0;
  for (int k = 0; k < 4; ++k, ++i_) {
    if (!isHex(at(i_))) return fail();
    r = r * 16 + static_cast<char32_t>(hexValue(at(i_)));
  }
  return r;
}

std::string_view Cursor::String(std::string& scratch) {
  if (Peek() != '"') return fail(), std::string_view();
  ++i_;
  const size_t start = i_;
  unsigned char high = 0;  // any byte with the top bit set
  i_ = static_cast<size_t>(StringRunEnd(s_.data() + i_, s_.data() + s_.size(), high) - s_.data());
  if (at(i_) == '"') {
    std::string_view v = s_.substr(start, i_ - start);
    ++i_;
    if (high < 0x80 || utf8::Valid(v)) return v;
    scratch = utf8::Sanitize(v);
    return scratch;
  }
  scratch.assign(s_.substr(start, i_ - start));
  while (true) {
    if (i_ >= s_.size()) return fail(), std::string_view();  // never closed
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      break;
    }
    if (c != '\\') {
      // A string may not hold a control character.
      if (static_cast<unsigned char>(c) < 0x20) return fail(), std::string_view();
      // Copy the plain run up to the next escape or the end in one piece.
      const size_t from = i_;
      i_ = static_cast<size_t>(StringRunEnd(s_.data() + i_ + 1, s_.data() + s_.size(), high) -
                               s_.data());
      high |= static_cast<unsigned char>(c);
      scratch.append(s_.data() + from, i_ - from);
      continue;
    }
    const char e = at(i_ + 1);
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
        if (!ok_) return {};
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate pairs with a following \uDC00-\uDFFF; alone it
          // is not a character.
          char32_t pair = utf8::kReplacement;
          if (at(i_) == '\\' && at(i_ + 1) == 'u') {
            const size_t save = i_;
            i_ += 2;
            const char32_t low = hex4();
            if (!ok_) return {};
            if (low >= 0xDC00 && low < 0xE000) {
              pair = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            } else {
              i_ = save;
            }
          }
          r = pair;
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = utf8::kReplacement;
        }
        utf8::Append(scratch, r);
        break;
      }
      case '"':
      case '\\':
      case '/':
        scratch += e;
        break;
      default:
        return fail(i_ - 1), std::string_view();  // the escape's letter
    }
  }
  // Escapes decode to valid UTF-8, so only raw bytes with the top bit set
  // can make the text invalid.
  if (high >= 0x80 && !utf8::Valid(scratch)) scratch = utf8::Sanitize(scratch);
  return scratch;
}

void Cursor::skipString() {
  ++i_;  // '"'
  unsigned char high = 0;
  while (true) {
    i_ = static_cast<size_t>(StringRunEnd(s_.data() + i_, s_.data() + s_.size(), high) - s_.data());
    const char c = at(i_);
    if (c == '"') {
      ++i_;
      return;
    }
    if (c != '\\') {
      fail();  // the end of the text, or a control character
      return;
    }
    const char e = at(i_ + 1);
    i_ += 2;
    if (e == 'u') {
      hex4();
      if (!ok_) return;
    } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
               e != 't') {
      fail(i_ - 1);  // the escape's letter
      return;
    }
  }
}

// Moves past a number or a literal; fails on anything else.
bool Cursor::skipScalar() {
  size_t j = i_;
  switch (at(j)) {
    case 't':
    case 'f':
      Bool();
      return ok_;
    case 'n':
      return Null();
    default:
      break;
  }
  if (at(j) == '-') ++j;
  if (at(j) == '0') {
    ++j;
  } else if (at(j) >= '1' && at(j) <= '9') {
    while (isDigit(at(j))) ++j;
  } else {
    return fail(j);
  }
  if (at(j) == '.') {
    ++j;
    if (!isDigit(at(j))) return fail(j);
    while (isDigit(at(j))) ++j;
  }
  if (at(j) == 'e' || at(j) == 'E') {
    ++j;
    if (at(j) == '+' || at(j) == '-') ++j;
    if (!isDigit(at(j))) return fail(j);
    while (isDigit(at(j))) ++j;
  }
  i_ = j;
  return true;
}

// Moves past an object key and its colon.
bool Cursor::skipKey() {
  if (Peek() != '"') return fail();
  skipString();
  if (!ok_ || Peek() != ':') return fail();
  ++i_;
  return true;
}

std::string_view Cursor::skipChecked() {
  Peek();
  const size_t start = i_;
  // The containers still open, innermost last: no recursion, however deep.
  std::string open;
  while (true) {
    // A value starts here.
    const char c = Peek();
    if (c == '{' || c == '[') {
      ++i_;
      if (Peek() == (c == '{' ? '}' : ']')) {
        ++i_;
      } else {
        if (open.size() >= kCheckDepth) {
          fail(0);  // given up: not a cut, however the text ends
          truncated_ = false;
          break;
        }
        open.push_back(c);
        if (c == '{' && !skipKey()) break;
        continue;
      }
    } else if (c == '"') {
      skipString();
    } else {
      skipScalar();
    }
    if (!ok_) break;
    // A value has ended: close what it ends, or go on to the next member.
    while (!open.empty()) {
      const char d = Peek();
      if (d == (open.back() == '{' ? '}' : ']')) {
        ++i_;
        open.pop_back();
        continue;
      }
      if (d != ',') {
        fail();
      } else {
        ++i_;
        if (open.back() == '{') skipKey();
      }
      break;
    }
    if (!ok_ || open.empty()) break;
  }
  return ok_ ? s_.substr(start, i_ - start) : std::string_view();
}

// ---- Re-encoding ------------------------------------------------------------

namespace {

// Writes the value at the cursor compactly with members ordered by key (the
// last of a repeated key kept), for people to read. It recurses once per
// level of nesting, so its callers bound the depth.
void reencode(Cursor& c, std::string& out) {
  std::string scratch;
  switch (c.Peek()) {
    case '{': {
      std::vector<std::pair<std::string, std::string>> members;
      (void)c.Members([&](std::string_view key) -> Result<void> {
        std::string v;
        reencode(c, v);
        members.emplace_back(std::string(key), std::move(v));
        return {};
      });
      // Sort by key keeping the order of equal keys, then keep the last of
      // each run: a repeated key holds its last value.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (!first) out += ',';
        first = false;
        writeString(members[i].first, false, out);
        out += ':';
        out += members[i].second;
      }
      out += '}';
      return;
    }
    case '[': {
      out += '[';
      bool first = true;
      (void)c.Elements([&]() -> Result<void> {
        if (!first) out += ',';
        first = false;
        reencode(c, out);
        return {};
      });
      out += ']';
      return;
    }
    case '"':
      writeString(c.String(scratch), false, out);
      return;
    default:
      // Numbers and literals exactly as written.
      out += c.Skip();
      return;
  }
}

// Writes a checked value without white space, in its own order, every string
// written again from its decoded text (which repairs it) with <, > and &
// escaped. One pass without recursion, however deep the value.
void compactInOrder(std::string_view value, std::string& out) {
  std::string scratch;
  for (size_t i = 0; i < value.size();) {
    const char ch = value[i];
    if (isSpace(ch)) {
      ++i;
    } else if (ch == '"') {
      Cursor c(value.substr(i));
      writeString(c.String(scratch), /*html=*/true, out);
      i += c.Offset();
    } else {
      out += ch;  // punctuation, and numbers and literals as written
      ++i;
    }
  }
}

// The nesting ReEncodeJson accepts; it recurses once per level.
constexpr size_t kReEncodeDepth = 1000;
// The nesting CompactRaw accepts, as deep as a chat chunk may be.
constexpr size_t kCompactDepth = 10000;

}  // namespace

std::string ReEncodeJson(std::string_view raw) {
  Scanner sc(kReEncodeDepth);
  if (sc.Scan(raw, /*last=*/true) != Scanner::Step::kValue) return std::string(raw);
  Cursor c(raw.substr(sc.ValueStart(), sc.ValueEnd() - sc.ValueStart()));
  std::string out;
  out.reserve(raw.size());
  reencode(c, out);
  return out;
}

Result<std::string> CompactRaw(std::string_view raw) {
  Scanner sc(kCompactDepth);
  switch (sc.Scan(raw, /*last=*/true)) {
    case Scanner::Step::kError:
      return Fail(sc.Err());
    case Scanner::Step::kMore:
      return Fail("unexpected end of JSON input");
    case Scanner::Step::kValue:
      break;
  }
  for (size_t i = sc.ValueEnd(); i < raw.size(); ++i) {
    if (!isSpace(raw[i])) return Fail(syntaxError(raw[i], "after top-level value"));
  }
  std::string out;
  out.reserve(raw.size());
  compactInOrder(raw.substr(sc.ValueStart(), sc.ValueEnd() - sc.ValueStart()), out);
  return out;
}

}  // namespace nimbrel::json
