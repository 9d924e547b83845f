#include "term/key_reader.h"

#include <array>

#include "base/utf8.h"

namespace nimbrel::term {

namespace {

// CSI parameters larger than this are clamped to it: no key we decode uses a
// number above 27, and clamping keeps a run of digits from overflowing.
constexpr int kMaxParam = 1'000'000;

// Keeps the numbers of a CSI parameter text as it streams in, without storing
// the text: a terminal (or a stray paste) may send any number of parameter
// bytes, and only the first three numbers and whether there are more matter.
// Gives the same numbers as splitNums, truncated to the first three.
class csiParams {
 public:
  void add(unsigned char b) {
    empty_ = false;
    if (b == ';') {
      endPart();
      return;
    }
    if (b >= '0' && b <= '9' && value_ >= 0) {
      value_ = value_ > (kMaxParam - (b - '0')) / 10 ? kMaxParam : value_ * 10 + (b - '0');
    } else {
      value_ = -1;  // a colon, "?", ">", a minus sign or any other byte
    }
  }

  // The first (up to) three numbers.
  std::span<const int> finish() {
    if (!empty_) endPart();
    return std::span<const int>(nums_.data(), count_);
  }

 private:
  void endPart() {
    if (count_ < nums_.size()) nums_[count_++] = value_;
    value_ = 0;
  }

  std::array<int, 3> nums_{};
  size_t count_ = 0;
  int value_ = 0;
  bool empty_ = true;
};

}  // namespace

Error EndOfInput() { return Error("EOF", ErrKind::kEndOfInput); }

Result<unsigned char> StringByteReader::ReadByte() {
  if (next_ >= bytes_.size()) return Fail(EndOfInput());
  return static_cast<unsigned char>(bytes_[next_++]);
}

Result<Key> keyReader::readKey() {
  auto first = in->ReadByte();
  if (!first) return Fail(std::move(first.error()));
  const unsigned char b = *first;
  switch (b) {
    case 0x01:  // Ctrl+A
      return Key{keyKind::kHome};
    case 0x03:  // Ctrl+C: ISIG is off in raw mode, so it arrives as a byte
      return Key{keyKind::kInterrupt};
    case 0x04:  // Ctrl+D
      return Key{keyKind::kEOF};
    case 0x05:  // Ctrl+E
      return Key{keyKind::kEnd};
    case 0x08:  // Ctrl+H, which some terminals send for Backspace
    case 0x7F:  // DEL, the usual Backspace
      return Key{keyKind::kBackspace};
    case 0x09:
      return Key{keyKind::kTab};
    case 0x0A:  // Ctrl+J submits like Enter
    case 0x0D:
      return Key{keyKind::kEnter};
    case 0x1B:
      return Key{readEscape()};
    default:
      break;
  }
  if (b < 0x20) return Key{keyKind::kIgnore};  // the other control letters do nothing
  auto r = decodeRune(b);
  if (!r) return Key{keyKind::kIgnore};
  return Key{keyKind::kRune, *r};
}

Result<char32_t> keyReader::decodeRune(unsigned char b) {
  if (b < 0x80) return static_cast<char32_t>(b);
  size_t n;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
  } else {
    return Fail("invalid utf-8 start byte");
  }
  // The continuation bytes are taken as they come, without checking them
  // first; a malformed sequence decodes to U+FFFD below and is consumed whole.
  char seq[4] = {static_cast<char>(b)};
  for (size_t i = 1; i < n; ++i) {
    auto c = in->ReadByte();
    if (!c) return Fail(std::move(c.error()));
    seq[i] = static_cast<char>(*c);
  }
  size_t len;
  const char32_t r = utf8::Decode(std::string_view(seq, n), 0, &len);
  if (len != n) return utf8::kReplacement;
  return r;
}

keyKind keyReader::readEscape() {
  auto b = in->ReadByte();
  if (!b) return keyKind::kIgnore;
  switch (*b) {
    case 0x0A:  // Alt+Enter in terminals that send ESC before the key (ESC LF)
    case 0x0D:  // ... or ESC CR, the usual form
      return keyKind::kNewline;
    case 'O': {  // SS3: cursor keys in application mode (ESC O A ... ESC O H)
      auto letter = in->ReadByte();
      if (!letter) return keyKind::kIgnore;
      return arrowKey(*letter);
    }
    case '[':
      return readCSI();
    default:
      // Alt+letter, a second ESC, anything else: dropped with its byte.
      return keyKind::kIgnore;
  }
}

keyKind keyReader::readCSI() {
  csiParams params;
  for (;;) {
    auto b = in->ReadByte();
    if (!b) return keyKind::kIgnore;
    if (*b >= 0x40 && *b <= 0x7E) return interpretCSI(params.finish(), *b);
    params.add(*b);
  }
}

std::vector<int> splitNums(std::string_view text) {
  std::vector<int> nums;
  if (text.empty()) return nums;
  size_t start = 0;
  for (;;) {
    const size_t semi = text.find(';', start);
    const std::string_view part =
        text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    int value = 0;
    for (const char ch : part) {
      if (ch < '0' || ch > '9') {
        value = -1;
        break;
      }
      value = value > (kMaxParam - (ch - '0')) / 10 ? kMaxParam : value * 10 + (ch - '0');
    }
    nums.push_back(value);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return nums;
}

keyKind interpretCSI(std::span<const int> nums, unsigned char final) {
  const auto num = [&](size_t i) { return i < nums.size() ? nums[i] : -1; };
  switch (final) {
    // CSI A..D, H, F: cursor keys; xterm adds modifiers as "1;5" (Ctrl+Up is
    // still Up to us).
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'H':
    case 'F':
      return arrowKey(final);
    case 'u':
      // Kitty keyboard protocol: CSI code ; modifiers u. 27 is Escape, 13 is
      // Enter; a modifier value of 2 or more means Shift, Alt or Ctrl is held.
      if (num(0) == 27) return keyKind::kEscape;
      if (num(0) == 13)
        return nums.size() < 2 || nums[1] <= 1 ? keyKind::kEnter : keyKind::kNewline;
      return keyKind::kIgnore;
    case '~':
      if (num(0) == 1 || num(0) == 7) return keyKind::kHome;  // vt220 / rxvt Home
      if (num(0) == 4 || num(0) == 8) return keyKind::kEnd;   // vt220 / rxvt End
      // xterm modifyOtherKeys: CSI 27 ; modifiers ; 13 ~ is a modified Enter.
      if (num(0) == 27 && nums.size() >= 3 && nums[2] == 13) return keyKind::kNewline;
      return keyKind::kIgnore;
    default:
      return keyKind::kIgnore;
  }
}

keyKind arrowKey(unsigned char letter) {
  switch (letter) {
    case 'A':
      return keyKind::kUp;
    case 'B':
      return keyKind::kDown;
    case 'C':
      return keyKind::kRight;
    case 'D':
      return keyKind::kLeft;
    case 'F':
      return keyKind::kEnd;
    case 'H':
      return keyKind::kHome;
    default:
      return keyKind::kIgnore;
  }
}

}  // namespace nimbrel::term
