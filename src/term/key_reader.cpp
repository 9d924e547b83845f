#include "term/key_reader.h"

#include <array>
#include <atomic>
#include <optional>

#include "base/utf8.h"

namespace nimbrel::term {

namespace {

// CSI parameters larger than this are clamped to it: no key we decode uses a
// number above the keyboard protocol's keypad codes (57,4xx), and clamping
// keeps a run of digits from overflowing.
constexpr int kMaxParam = 1'000'000;

// Modifier bits of the keyboard protocol and of xterm's modified keys: the
// parameter is 1 + the bits. Caps Lock and Num Lock (64, 128) are ignored.
constexpr int kShift = 1;
constexpr int kAlt = 2;
constexpr int kCtrl = 4;

// The keyboard protocol's codes for keys that have no character.
constexpr int kKeypadEnter = 57414;
constexpr int kKeypadLeft = 57417;
constexpr int kKeypadRight = 57418;
constexpr int kKeypadUp = 57419;
constexpr int kKeypadDown = 57420;
constexpr int kKeypadHome = 57423;
constexpr int kKeypadEnd = 57424;
constexpr int kKeypadDelete = 57426;

// Set once the terminal has shown it can tell Shift+Enter from Enter.
std::atomic<bool> gShiftEnterReported{false};

// The closing mark of a bracketed paste.
constexpr std::string_view kPasteEnd = "\x1b[201~";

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
    if (subField_) return;  // the protocol's alternate keys and texts
    if (b == ':') {
      subField_ = true;
    } else if (b >= '0' && b <= '9' && value_ >= 0) {
      value_ = value_ > (kMaxParam - (b - '0')) / 10 ? kMaxParam : value_ * 10 + (b - '0');
    } else {
      value_ = -1;  // "?", ">", a minus sign or any other byte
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
    subField_ = false;
  }

  std::array<int, 3> nums_{};
  size_t count_ = 0;
  int value_ = 0;
  bool subField_ = false;
  bool empty_ = true;
};

bool isLetter(int code) { return (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z'); }

// Alt+letter, sent as ESC then the letter or in the keyboard protocol's form.
keyKind altKey(int code) {
  switch (code) {
    case 'b':
    case 'B':
      return keyKind::kWordLeft;
    case 'f':
    case 'F':
      return keyKind::kWordRight;
    case 'd':
    case 'D':
      return keyKind::kKillWordForward;
    case 0x7F:  // Alt+Backspace
    case 0x08:
      return keyKind::kKillWordBack;
    default:
      return keyKind::kIgnore;  // never text: an Escape followed by a key inserts nothing
  }
}

// A key reported by its code and modifiers (CSI u, or CSI 27 ; m ; code ~):
// the same key as without the protocol.
Key codeKey(int code, int modParam) {
  const int mods = modParam >= 2 ? (modParam - 1) & 63 : 0;
  const bool ctrl = (mods & kCtrl) != 0;
  const bool alt = (mods & kAlt) != 0;
  switch (code) {
    case 13:
    case kKeypadEnter:
      return Key{mods & (kShift | kAlt | kCtrl) ? keyKind::kNewline : keyKind::kEnter};
    case 27:
      return Key{keyKind::kEscape};
    case 9:
      return Key{keyKind::kTab};
    case 8:
    case 127:
      return Key{ctrl || alt ? keyKind::kKillWordBack : keyKind::kBackspace};
    case kKeypadLeft:
      return Key{ctrl || alt ? keyKind::kWordLeft : keyKind::kLeft};
    case kKeypadRight:
      return Key{ctrl || alt ? keyKind::kWordRight : keyKind::kRight};
    case kKeypadUp:
      return Key{keyKind::kUp};
    case kKeypadDown:
      return Key{keyKind::kDown};
    case kKeypadHome:
      return Key{keyKind::kHome};
    case kKeypadEnd:
      return Key{keyKind::kEnd};
    case kKeypadDelete:
      return Key{keyKind::kDelete};
    default:
      break;
  }
  if (ctrl) {
    // Ctrl+letter is the control byte the letter stands for: Ctrl+C is the
    // interrupt whether it comes as 0x03 or as ESC[99;5u.
    if (isLetter(code)) return Key{controlKey(static_cast<unsigned char>(code & 0x1F))};
    return Key{keyKind::kIgnore};
  }
  if (alt) return Key{altKey(code)};
  // Plain or shifted text; private-use codes are keys without text (the
  // protocol's F-keys, media keys, modifiers on their own).
  if (code >= 0x20 && code != 0x7F && !(code >= 0x80 && code < 0xA0) &&
      !(code >= 0xD800 && code < 0xE000) && !(code >= 57344 && code < 63744) && code < 0xF0000) {
    return Key{keyKind::kRune, static_cast<char32_t>(code)};
  }
  return Key{keyKind::kIgnore};
}

}  // namespace

Error EndOfInput() { return Error("EOF", ErrKind::kEndOfInput); }

Result<unsigned char> StringByteReader::ReadByte() {
  if (next_ >= bytes_.size()) return Fail(EndOfInput());
  return static_cast<unsigned char>(bytes_[next_++]);
}

keyKind controlKey(unsigned char b) {
  switch (b) {
    case 0x01:  // Ctrl+A
      return keyKind::kHome;
    case 0x02:  // Ctrl+B
      return keyKind::kLeft;
    case 0x03:  // Ctrl+C: ISIG is off in raw mode, so it arrives as a byte
      return keyKind::kInterrupt;
    case 0x04:  // Ctrl+D
      return keyKind::kEOF;
    case 0x05:  // Ctrl+E
      return keyKind::kEnd;
    case 0x06:  // Ctrl+F
      return keyKind::kRight;
    case 0x07:  // Ctrl+G
      return keyKind::kCancel;
    case 0x08:  // Ctrl+H, which some terminals send for Backspace
    case 0x7F:  // DEL, the usual Backspace
      return keyKind::kBackspace;
    case 0x09:
      return keyKind::kTab;
    case 0x0A:  // Ctrl+J: a new line in every terminal (Enter sends CR in raw mode)
      return keyKind::kNewline;
    case 0x0B:  // Ctrl+K
      return keyKind::kKillLineEnd;
    case 0x0C:  // Ctrl+L
      return keyKind::kClearScreen;
    case 0x0D:  // Enter
      return keyKind::kEnter;
    case 0x0E:  // Ctrl+N
      return keyKind::kDown;
    case 0x10:  // Ctrl+P
      return keyKind::kUp;
    case 0x12:  // Ctrl+R
      return keyKind::kSearch;
    case 0x15:  // Ctrl+U
      return keyKind::kKillLineStart;
    case 0x17:  // Ctrl+W
      return keyKind::kKillWordBack;
    case 0x19:  // Ctrl+Y
      return keyKind::kYank;
    case 0x1A:  // Ctrl+Z: ISIG is off, so it arrives as a byte too
      return keyKind::kSuspend;
    default:
      return keyKind::kIgnore;  // the other control letters do nothing
  }
}

Result<Key> keyReader::readKey() {
  auto first = in->ReadByte();
  if (!first) return Fail(std::move(first.error()));
  const unsigned char b = *first;
  Key k;
  if (b == 0x1B) {
    k = readEscape();
  } else if (b < 0x20 || b == 0x7F) {
    return Key{controlKey(b)};
  } else {
    auto r = decodeRune(b);
    if (!r) return Key{keyKind::kIgnore};
    return Key{keyKind::kRune, *r};
  }
  if (k.kind == keyKind::kPaste) k.text = readPaste();
  return k;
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

Key keyReader::readEscape() {
  for (;;) {
    // Without the keyboard protocol the Escape key sends a lone ESC, which
    // only the quiet after it tells apart from the start of a sequence.
    if (!in->ByteWithin(kEscapeWait)) return Key{keyKind::kEscape};
    auto b = in->ReadByte();
    if (!b) return Key{keyKind::kEscape};
    switch (*b) {
      case 0x0A:  // Escape then Enter, or Alt+Enter: ESC LF
      case 0x0D:  // ... or ESC CR, the usual form
        return Key{keyKind::kNewline};
      case 0x1B:
        // ESC ESC: Escape pressed and then a key that sends a sequence
        // (Escape then Left within the wait), or rxvt's Alt+arrow. The key
        // after it counts; the loop keeps a long run of ESCs off the stack.
        continue;
      case 'O': {  // SS3: cursor keys in application mode (ESC O A ... ESC O H)
        auto letter = in->ReadByte();
        if (!letter) return Key{keyKind::kIgnore};
        if (*letter == 'd') return Key{keyKind::kWordLeft};   // rxvt Ctrl+Left
        if (*letter == 'c') return Key{keyKind::kWordRight};  // rxvt Ctrl+Right
        if (*letter == 'M') return Key{keyKind::kEnter};      // keypad Enter
        return Key{arrowKey(*letter)};
      }
      case '[':
        return readCSI();
      default:
        break;
    }
    // Alt+control key is the control key (Alt+Backspace aside), so Ctrl+C
    // right after Escape still interrupts.
    if (*b == 0x7F || *b == 0x08) return Key{keyKind::kKillWordBack};
    if (*b < 0x20) return Key{controlKey(*b)};
    if (*b >= 0x80) (void)decodeRune(*b);  // the whole character goes with the ESC
    return Key{altKey(*b)};
  }
}

Key keyReader::readCSI() {
  csiParams params;
  unsigned char marker = 0;  // a private marker ("?", ">") starts replies, never keys
  for (bool first = true;; first = false) {
    auto b = in->ReadByte();
    if (!b) return Key{keyKind::kIgnore};
    if (*b >= 0x40 && *b <= 0x7E) {
      const std::span<const int> nums = params.finish();
      if (marker == 0) {
        Key k = csiKey(nums, *b);
        // A modified Enter in either form shows the terminal reports it.
        if (k.kind == keyKind::kNewline) gShiftEnterReported.store(true);
        return k;
      }
      // CSI ? flags u: the keyboard protocol answered its query; CSI > 4 ; n m
      // with n of 1 or more: xterm's modified keys are on.
      if ((marker == '?' && *b == 'u') ||
          (marker == '>' && *b == 'm' && nums.size() >= 2 && nums[0] == 4 && nums[1] >= 1)) {
        gShiftEnterReported.store(true);
      }
      return Key{keyKind::kIgnore};
    }
    if (first && (*b == '?' || *b == '>' || *b == '<' || *b == '=')) {
      marker = *b;
      continue;
    }
    params.add(*b);
  }
}

bool ShiftEnterReported() { return gShiftEnterReported.load(); }

std::u32string keyReader::readPaste() {
  // The pasted bytes are collected as UTF-8 and decoded at the end; line
  // breaks and tabs are ASCII and never split a character.
  std::string bytes;
  bool afterCR = false;
  const auto take = [&](unsigned char c) {
    if (c == '\n' && afterCR) {  // the LF of a CRLF
      afterCR = false;
      return;
    }
    afterCR = c == '\r';
    if (c == '\r' || c == '\n') {
      bytes += '\n';
    } else if (c == '\t' || (c >= 0x20 && c != 0x7F)) {
      bytes += static_cast<char>(c);
    }
    // Other control characters are dropped: pasted text is text.
  };
  std::optional<unsigned char> pending;  // a byte read while matching the closing mark
  for (;;) {
    unsigned char c;
    if (pending) {
      c = *pending;
      pending.reset();
    } else {
      auto b = in->ReadByte();
      if (!b) break;
      c = *b;
    }
    if (c != 0x1B) {
      take(c);
      continue;
    }
    // An ESC: the closing mark, or a control character that is dropped,
    // with what follows it read as text.
    size_t matched = 1;
    bool ended = false;
    while (matched < kPasteEnd.size()) {
      auto d = in->ReadByte();
      if (!d) {
        ended = true;
        break;
      }
      if (static_cast<char>(*d) != kPasteEnd[matched]) {
        pending = *d;
        break;
      }
      ++matched;
    }
    if (matched == kPasteEnd.size()) break;
    for (size_t i = 1; i < matched; ++i) take(static_cast<unsigned char>(kPasteEnd[i]));
    if (ended) break;
  }
  std::u32string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t len;
    const char32_t c = utf8::Decode(bytes, i, &len);
    i += len;
    if (c >= 0x80 && c < 0xA0) continue;  // C1 controls
    text += c;
  }
  return text;
}

std::vector<int> splitNums(std::string_view text) {
  std::vector<int> nums;
  if (text.empty()) return nums;
  size_t start = 0;
  for (;;) {
    const size_t semi = text.find(';', start);
    std::string_view part =
        text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    part = part.substr(0, part.find(':'));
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

Key csiKey(std::span<const int> nums, unsigned char final) {
  const auto num = [&](size_t i) { return i < nums.size() ? nums[i] : -1; };
  const int mods = num(1) >= 2 ? (num(1) - 1) & 63 : 0;
  const bool wordMove = (mods & (kCtrl | kAlt)) != 0;
  switch (final) {
    // CSI A..D, H, F: cursor keys; xterm adds modifiers as "1;5". Ctrl or
    // Alt with Left/Right moves by words.
    case 'C':
      return Key{wordMove ? keyKind::kWordRight : keyKind::kRight};
    case 'D':
      return Key{wordMove ? keyKind::kWordLeft : keyKind::kLeft};
    case 'A':
    case 'B':
    case 'H':
    case 'F':
      return Key{arrowKey(final)};
    case 'u':
      // Keyboard protocol: CSI code ; modifiers u. A reply to a query
      // (CSI ? flags u) has no usable code and is ignored.
      if (num(0) < 0) return Key{keyKind::kIgnore};
      return codeKey(num(0), num(1));
    case '~':
      switch (num(0)) {
        case 1:  // vt220 Home
        case 7:  // rxvt Home
          return Key{keyKind::kHome};
        case 4:  // vt220 End
        case 8:  // rxvt End
          return Key{keyKind::kEnd};
        case 3:  // Delete, with or without modifiers
          return Key{keyKind::kDelete};
        case 200:  // start of a bracketed paste; the reader takes its text
          return Key{keyKind::kPaste};
        case 27:
          // xterm modifyOtherKeys: CSI 27 ; modifiers ; code ~.
          if (nums.size() >= 3) return codeKey(nums[2], nums[1]);
          return Key{keyKind::kIgnore};
        default:
          return Key{keyKind::kIgnore};  // PageUp/Down, Insert, F-keys, a stray paste end
      }
    default:
      return Key{keyKind::kIgnore};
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
