#pragma once
// keyReader turns the terminal's raw bytes into one key at a time: control
// bytes, UTF-8 text, the legacy cursor sequences (SS3 and CSI forms), and the
// CSI forms terminals send for modified Enter and for Escape (the kitty
// keyboard protocol's CSI u and xterm's modifyOtherKeys). It keeps no state
// between keys; what stays in the byte source is the start of the next key.
// It never waits with a time-out and never touches a descriptor itself.

#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::term {

// The keys the editor and the menus act on. The order is fixed: the values
// are part of how keys are reported.
enum class keyKind : int {
  kIgnore,     // nothing usable was read
  kRune,       // a printable character (Key::rune)
  kEnter,      // Enter: submit
  kNewline,    // Enter with a modifier: insert a line break
  kBackspace,  // delete backwards
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,  // start of line
  kEnd,   // end of line
  kTab,
  kInterrupt,  // Ctrl+C
  kEOF,        // Ctrl+D
  kEscape,     // the Escape key, as reported by the keyboard protocol
};

struct Key {
  keyKind kind = keyKind::kIgnore;
  char32_t rune = 0;  // meaningful only for kRune

  friend bool operator==(const Key&, const Key&) = default;
};

// ByteReader hands out input one byte at a time, blocking until a byte is
// there. The error is end of input (ErrKind::kEndOfInput) or a failed read.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<unsigned char> ReadByte() = 0;
};

// ByteReader over a fixed text; end of input after its last byte. For tests,
// benchmarks and fuzzing.
class StringByteReader : public ByteReader {
 public:
  explicit StringByteReader(std::string_view bytes) : bytes_(bytes) {}
  Result<unsigned char> ReadByte() override;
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
  // sequence) gives kIgnore, and the bytes read so far are gone.
  Result<Key> readKey();

  // The character that starts with byte b, reading its continuation bytes.
  // A start byte that cannot begin a character fails with "invalid utf-8
  // start byte"; a malformed sequence gives U+FFFD with its bytes consumed.
  Result<char32_t> decodeRune(unsigned char b);
  // What follows an ESC byte.
  keyKind readEscape();
  // What follows ESC "[": parameter bytes up to the final byte (0x40-0x7E).
  keyKind readCSI();
};

// Parameter text of a CSI sequence split at ";": an empty part is 0, a part
// that is not all decimal digits is -1. Numbers saturate instead of
// overflowing. Empty text gives an empty list.
std::vector<int> splitNums(std::string_view text);
// The key a CSI sequence stands for, from its numbers and final byte.
keyKind interpretCSI(std::span<const int> nums, unsigned char final);
// The cursor key for the final letter of an SS3 or CSI sequence.
keyKind arrowKey(unsigned char letter);

}  // namespace nimbrel::term
