#pragma once
// The one JSON scanner of this program, in two parts. Scanner checks the
// syntax of JSON values as their bytes arrive, in pieces of any size, and says
// where each top-level value ends; it keeps no copy of the text. Cursor walks
// a value that Scanner has accepted, or checks one as it walks it: it reads
// strings with their escapes decoded, moves past values, and hands out
// numbers exactly as written. On top of them: ReEncodeJson and CompactRaw.
// Nothing here builds a tree.

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::json {

// Returns the first position in [from, end) of a byte that ends a run of
// plain string contents: '"', '\\' or a control character (which a string
// may not hold); end when there is none. The bytes before it that have the
// top bit set are ORed into high, so a caller knows whether the run was
// ASCII. Eight bytes are looked at per step, since most of a chat stream is
// string contents.
[[gnu::always_inline]] inline const char* StringRunEnd(const char* from, const char* end,
                                                       unsigned char& high) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kTops = 0x8080808080808080ULL;
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t tops = 0;
    while (end - from >= 8) {
      uint64_t w;
      std::memcpy(&w, from, 8);
      // A top bit marks a byte below 0x20, equal to '"' or equal to '\\'.
      // Borrows can only mark bytes above a marked one, so the lowest mark is
      // exact.
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t slash = w ^ (kOnes * '\\');
      const uint64_t marks = ((w - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes)) & ~w & kTops;
      if (marks != 0) {
        const int at = std::countr_zero(marks) / 8;
        // Only the bytes before the stop count towards high.
        const uint64_t before = at == 0 ? 0 : (~uint64_t{0} >> (64 - 8 * at));
        tops |= w & before;
        high |= (tops & kTops) != 0 ? 0x80 : 0;
        return from + at;
      }
      tops |= w;
      from += 8;
    }
    high |= (tops & kTops) != 0 ? 0x80 : 0;
  }
  for (; from < end; ++from) {
    const auto b = static_cast<unsigned char>(*from);
    if (b < 0x20 || b == '"' || b == '\\') return from;
    high |= b;
  }
  return end;
}

class Scanner {
 public:
  enum class Step : uint8_t { kMore, kValue, kError };

  // Deeper nesting than maxDepth is refused, so hostile input cannot exhaust
  // the memory of the scanner or the stack of a Cursor walking the value.
  explicit Scanner(size_t maxDepth) : maxDepth_(maxDepth) {}

  // Scans text from where the previous call stopped; text is everything
  // since the last Restart (or Drop), grown by the new bytes. kValue: a whole
  // value spans [ValueStart(), ValueEnd()). kMore: more bytes are needed.
  // kError: Err() tells why, and the scanner stays in error. With last set,
  // the end of text ends a number that stands at the top level.
  Step Scan(std::string_view text, bool last = false);
  // Starts looking for the next value right after the current one.
  void Restart();
  // The caller dropped the first n bytes of its text (all before ValueStart).
  void Drop(size_t n);
  // The caller has read the text before at itself (including the value in
  // progress, if any, which is dropped): scanning starts afresh there.
  void Reset(size_t at);

  size_t ValueStart() const { return start_; }
  size_t ValueEnd() const { return end_; }
  // True between values (nothing of a value seen yet).
  bool Idle() const { return state_ == State::kIdle; }
  const Error& Err() const { return err_; }

 private:
  // Where the scanner stands inside the current value.
  enum class State : uint8_t {
    kIdle,              // between values
    kBeginValue,        // a value must start (after ':' or ',' in an array)
    kBeginKeyOrClose,   // just after '{'
    kBeginKey,          // after ',' in an object
    kBeginElemOrClose,  // just after '['
    kString,
    kEscape,  // after '\' in a string
    kHex,     // inside \uXXXX; hexLeft_ digits to go
    kMinus,   // after '-'
    kZero,    // a number's leading 0
    kDigits,  // integer digits after a leading 1-9
    kDot,     // after '.'
    kFraction,
    kExponent,  // after 'e' or 'E'
    kExponentSign,
    kExponentDigits,
    kLiteral,   // inside true, false or null
    kEndValue,  // a value has ended; what follows it is not yet seen
    kDone,      // a top-level value ended at end_
    kFailed,
  };
  Step fail(Error e);
  bool beginValue(char c);
  // A value closed at i; true when it was the top-level one.
  bool closed(size_t i);

  size_t maxDepth_;
  size_t scanned_ = 0;  // how far the scanner has looked
  size_t start_ = 0;    // the current value's first byte
  size_t end_ = 0;      // one past the last byte of the value just completed
  State state_ = State::kIdle;
  int hexLeft_ = 0;
  std::vector<uint8_t> stack_;     // open containers: object key, object value, array
  const char* literal_ = nullptr;  // the rest of true/false/null still expected
  const char* literalName_ = nullptr;
  Error err_;
};

// Cursor walks one JSON value: it reads strings with their escapes decoded,
// moves past values, and hands out numbers exactly as written.
//
// A cursor over text a Scanner accepted (the plain constructor) relies on
// that check. A checking cursor (Checking) walks text nobody has checked, so
// that a value can be checked and read in one pass: at the first byte that
// is not valid JSON, or where the text ends too soon, it stops, Ok() turns
// false, Members and Elements fail, and what it returned is to be dropped.
// It never accepts what a Scanner refuses; it also gives up (Ok() false) on
// values nested more than kCheckDepth levels inside one it moves past, so
// such text is left to the Scanner.
class Cursor {
 public:
  static constexpr size_t kCheckDepth = 64;

  explicit Cursor(std::string_view text) : s_(text) {}
  static Cursor Checking(std::string_view text) {
    Cursor c(text);
    c.checking_ = true;
    return c;
  }

  // False once a checking cursor has met text that is not a valid value.
  bool Ok() const { return ok_; }
  // Not Ok because the text ended inside the value, all of it valid so far:
  // what a Scanner would wait on for more bytes.
  bool Truncated() const { return truncated_; }
  // The byte at the cursor after white space, '\0' at the end.
  [[gnu::always_inline]] char Peek() {
    // Values written without white space are the common case: no loop.
    if (i_ < s_.size() && !isSpace(s_[i_])) return s_[i_];
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
    return at(i_);
  }
  // "object", "array", "string", "bool", "null" or "number": the kind of the
  // value at the cursor, as type errors name it.
  const char* Kind();
  // Consumes a null if one stands here.
  bool Null() {
    if (Peek() != 'n') return false;
    return literal("null");
  }
  // Consumes true or false; the cursor must be on one.
  bool Bool();
  // Decodes the string at the cursor. Invalid UTF-8 and lone surrogate
  // escapes become U+FFFD. The result points into the text when nothing had
  // to change, otherwise into scratch.
  std::string_view String(std::string& scratch);
  // How far the cursor has read into its text.
  size_t Offset() const { return i_; }
  // Moves past the value at the cursor and returns its text as written.
  std::string_view Skip() { return checking_ ? skipChecked() : skipTrusted(); }
  // Calls f(key) for each member of the object at the cursor, with the
  // member's value next; f must consume it. Stops at f's first error.
  template <typename F>
  Result<void> Members(F&& f);
  // Members for an object whose start the caller has read or checked
  // before: from position at, just after the ',' that ends a member, on to
  // the object's end. The text before at is not looked at.
  template <typename F>
  Result<void> MembersFrom(size_t at, F&& f) {
    i_ = at;
    return restOfMembers(f);
  }
  // Calls f() for each element of the array at the cursor; f consumes it.
  template <typename F>
  Result<void> Elements(F&& f);

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  // Reads the key at the cursor (on its '"') when it is plain ASCII without
  // escapes, as nearly every key is, without String's call; false, cursor
  // unmoved, otherwise.
  [[gnu::always_inline]] bool plainKey(std::string_view& key) {
    const char* from = s_.data() + i_ + 1;
    const char* end = s_.data() + s_.size();
    for (const char* p = from; p < end; ++p) {
      const auto b = static_cast<unsigned char>(*p);
      if (b == '"') {
        key = std::string_view(from, static_cast<size_t>(p - from));
        i_ = static_cast<size_t>(p + 1 - s_.data());
        return true;
      }
      if (b < 0x20 || b == '\\' || b >= 0x80) return false;
    }
    return false;
  }
  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  // Marks the text as not valid, the fault found at position at (the end of
  // the text when the value was cut short), and moves to the end, so every
  // loop over it stops; false, for the callers to return. The first fault
  // counts. A cursor over checked text never gets here.
  bool fail(size_t at) {
    assert(checking_ && "the scanner accepted this value");
    if (ok_) {
      ok_ = false;
      truncated_ = at >= s_.size();
    }
    i_ = s_.size();
    return false;
  }
  bool fail() { return fail(i_); }
  // Consumes word if it stands at the cursor.
  bool literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (at(i_ + k) != word[k]) return fail(i_ + k);
    }
    i_ += word.size();
    return true;
  }
  Result<void> bad();
  char32_t hex4();
  // Moving past values: over checked text only the ends are looked for;
  // otherwise every byte is checked.
  std::string_view skipTrusted();
  void skipTrustedString();
  std::string_view skipChecked();
  // The members of an object from where a key is due to its end.
  template <typename F>
  Result<void> restOfMembers(F& f);
  void skipString();
  bool skipScalar();
  bool skipKey();

  std::string_view s_;
  size_t i_ = 0;
  bool checking_ = false;
  bool ok_ = true;
  bool truncated_ = false;
};

// Whether key is the name lit, compared inline: decoders compare each key of
// every chunk with a few names, where a call per comparison (which the
// compiler makes of == inside large functions) costs more than comparing.
template <size_t N>
[[gnu::always_inline]] inline bool KeyIs(std::string_view key, const char (&lit)[N]) {
  return key.size() == N - 1 && __builtin_memcmp(key.data(), lit, N - 1) == 0;
}

// Re-encodes the first JSON value of raw as one compact line for people to
// read: no white space between tokens, object members ordered by key (byte
// order; of a repeated key the last value), numbers exactly as written,
// strings in standard JSON escaping with <, > and & left as they are. What
// follows the value is ignored; raw that does not start with a valid value
// (or nests deeper than 1000 levels) is returned unchanged.
std::string ReEncodeJson(std::string_view raw);

// Checks raw JSON (one value, white space around it allowed) and returns it
// without insignificant white space, members in their order, numbers exactly
// as written, <, > and & escaped. What a peer could refuse is repaired, so
// that anything this program once decoded can always be sent again: invalid
// UTF-8 and lone surrogate escapes become U+FFFD. Fails on what is not JSON.
Result<std::string> CompactRaw(std::string_view raw);

// ---- Cursor's inline and template members ----

inline void Cursor::skipTrustedString() {
  ++i_;  // '"'
  while (i_ < s_.size()) {
    // The scanner has checked the string: jump from quote to quote and stop
    // at the first one not escaped by an odd run of backslashes.
    const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
    if (q == nullptr) {
      i_ = s_.size();
      return;
    }
    const size_t quote = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
    size_t slashes = 0;
    while (quote - slashes > i_ && s_[quote - slashes - 1] == '\\') ++slashes;
    i_ = quote + 1;
    if (slashes % 2 == 0) return;
  }
}

inline std::string_view Cursor::skipTrusted() {
  const char c = Peek();
  const size_t start = i_;
  if (c == '"') {
    skipTrustedString();
  } else if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i_ < s_.size()) {
      const char d = s_[i_];
      if (d == '"') {
        skipTrustedString();
        continue;
      }
      ++i_;
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        assert(depth > 0);
        if (--depth == 0) break;
      }
    }
  } else {
    while (i_ < s_.size()) {
      const char d = s_[i_];
      if (isSpace(d) || d == ',' || d == '}' || d == ']') break;
      ++i_;
    }
  }
  return s_.substr(start, i_ - start);
}

template <typename F>
Result<void> Cursor::Members(F&& f) {
  if (Peek() != '{') return bad();
  ++i_;
  if (Peek() == '}') {
    ++i_;
    return {};
  }
  return restOfMembers(f);
}

template <typename F>
Result<void> Cursor::restOfMembers(F& f) {
  std::string scratch;
  while (true) {
    if (Peek() != '"') return bad();
    std::string_view key;
    if (!plainKey(key)) key = String(scratch);
    if (Peek() != ':') return bad();
    ++i_;
    Peek();
    if (auto r = f(key); !r) return r;
    const char next = Peek();
    if (next == ',') {
      ++i_;
      continue;
    }
    if (next != '}') return bad();
    ++i_;
    return {};
  }
}

template <typename F>
Result<void> Cursor::Elements(F&& f) {
  if (Peek() != '[') return bad();
  ++i_;
  if (Peek() == ']') {
    ++i_;
    return {};
  }
  while (true) {
    Peek();
    if (auto r = f(); !r) return r;
    const char next = Peek();
    if (next == ',') {
      ++i_;
      continue;
    }
    if (next != ']') return bad();
    ++i_;
    return {};
  }
}

}  // namespace nimbrel::json
