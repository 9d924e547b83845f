#pragma once
// keyReader turns the terminal's raw bytes into one key at a time: control
// bytes, UTF-8 text, the legacy cursor sequences (SS3 and CSI forms), the
// forms terminals send for modified keys (the kitty keyboard protocol's
// `CSI code ; modifiers u` and xterm's modifyOtherKeys `CSI 27 ; modifiers ;
// code ~`), Alt+key as ESC followed by the key, and bracketed pastes. It
// keeps no state between keys; what stays in the byte source is the start of
// the next key. The one wait it knows is the Escape time-out: an ESC with no
// byte behind it within kEscapeWait is the Escape key. It never touches a
// descriptor itself.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::term {

// The keys the editor and the menus act on. The order is fixed: the values
// are part of how keys are reported; new keys go at the end.
enum class keyKind : int {
  kIgnore,     // nothing usable was read
  kRune,       // a printable character (Key::rune)
  kEnter,      // Enter: submit
  kNewline,    // Enter with a modifier, Ctrl+J, Escape then Enter: insert a line break
  kBackspace,  // delete backwards
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,  // start of line
  kEnd,   // end of line
  kTab,
  kInterrupt,        // Ctrl+C
  kEOF,              // Ctrl+D
  kEscape,           // the Escape key
  kDelete,           // delete forwards
  kWordLeft,         // Alt+B, Ctrl+Left, Alt+Left
  kWordRight,        // Alt+F, Ctrl+Right, Alt+Right
  kKillLineStart,    // Ctrl+U
  kKillLineEnd,      // Ctrl+K
  kKillWordBack,     // Ctrl+W, Alt+Backspace
  kKillWordForward,  // Alt+D
  kYank,             // Ctrl+Y
  kClearScreen,      // Ctrl+L
  kSuspend,          // Ctrl+Z
  kSearch,           // Ctrl+R
  kCancel,           // Ctrl+G
  kPaste,            // a bracketed paste (Key::text)
};

struct Key {
  keyKind kind = keyKind::kIgnore;
  char32_t rune = 0;      // meaningful only for kRune
  std::u32string text{};  // meaningful only for kPaste: line breaks as U+000A, tabs kept

  friend bool operator==(const Key&, const Key&) = default;
};

// How long an ESC waits for a following byte before it counts as the Escape
// key on its own. Terminals send a sequence's bytes together, far faster.
inline constexpr std::chrono::milliseconds kEscapeWait{50};

// ByteReader hands out input one byte at a time, blocking until a byte is
// there. The error is end of input (ErrKind::kEndOfInput) or a failed read.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<unsigned char> ReadByte() = 0;
  // Whether a byte can be read within wait (at end of input: true, so that
  // ReadByte reports it). Readers that cannot tell say true.
  virtual bool ByteWithin(std::chrono::milliseconds /*wait*/) { return true; }
};

// ByteReader over a fixed text; end of input after its last byte. For tests,
// benchmarks and fuzzing. A byte is there within any wait until the text is
// used up.
class StringByteReader : public ByteReader {
 public:
  explicit StringByteReader(std::string_view bytes) : bytes_(bytes) {}
  Result<unsigned char> ReadByte() override;
  bool ByteWithin(std::chrono::milliseconds) override { return Remaining() > 0; }
  size_t Remaining() const { return bytes_.size() - next_; }

 private:
  std::string_view bytes_;
  size_t next_ = 0;
};

// The error a ByteReader gives at end of input: "EOF", kEndOfInput.
Error EndOfInput();

struct keyReader {
  ByteReader* in = nullptr;  // borrowed; shared with the other readers of the same input

  // Reads one key. Fails only when the very first byte cannot be read; every
  // later failure (a sequence cut short, malformed UTF-8, an unknown
  // sequence) gives kIgnore, and the bytes read so far are gone. A paste cut
  // short by end of input gives what was pasted so far.
  Result<Key> readKey();

  // The character that starts with byte b, reading its continuation bytes.
  // A start byte that cannot begin a character fails with "invalid utf-8
  // start byte"; a malformed sequence gives U+FFFD with its bytes consumed.
  Result<char32_t> decodeRune(unsigned char b);
  // What follows an ESC byte.
  Key readEscape();
  // What follows ESC "[": parameter bytes up to the final byte (0x40-0x7E).
  Key readCSI();
  // The text of a bracketed paste, after its opening ESC[200~, up to and
  // including the closing ESC[201~ (or end of input).
  std::u32string readPaste();
};

// Whether the terminal has shown, by a reply to kInputModesOn's queries or by
// a modified Enter, that Shift+Enter reaches us as a key of its own. Any
// thread; it only ever turns true.
bool ShiftEnterReported();

// Parameter text of a CSI sequence split at ";": an empty part is 0, a part
// is the number before its first ":" (the keyboard protocol's sub-fields),
// and a part whose number is not all decimal digits is -1. Numbers saturate
// instead of overflowing. Empty text gives an empty list.
std::vector<int> splitNums(std::string_view text);
// The key a CSI sequence stands for, from its numbers and final byte. A
// bracketed paste's opening gives kPaste without its text.
Key csiKey(std::span<const int> nums, unsigned char final);
inline keyKind interpretCSI(std::span<const int> nums, unsigned char final) {
  return csiKey(nums, final).kind;
}
// The key a control byte (below 0x20, or DEL) stands for.
keyKind controlKey(unsigned char b);
// The cursor key for the final letter of an SS3 or CSI sequence.
keyKind arrowKey(unsigned char letter);

}  // namespace nimbrel::term
