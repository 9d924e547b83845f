#include "term/key_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "term/buffered_reader.h"

namespace nimbrel::term {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every key in bytes, with the reader handing out the bytes in chunks of the
// given size (0: all at once), until end of input.
std::vector<Key> decodeAll(std::string_view bytes, size_t chunk = 0) {
  size_t next = 0;
  BufferedReader br(
      [&](std::span<char> into) -> Result<size_t> {
        size_t n = std::min(into.size(), bytes.size() - next);
        if (chunk > 0) n = std::min(n, chunk);
        std::copy_n(bytes.data() + next, n, into.data());
        next += n;
        return n;
      },
      16);
  keyReader kr{&br};
  std::vector<Key> keys;
  for (;;) {
    auto k = kr.readKey();
    if (!k) {
      EXPECT_TRUE(k.error().Is(ErrKind::kEndOfInput)) << k.error().Message();
      return keys;
    }
    keys.push_back(*k);
  }
}

keyKind decodeOne(std::string_view bytes) {
  StringByteReader in(bytes);
  keyReader kr{&in};
  auto k = kr.readKey();
  EXPECT_TRUE(k.has_value());
  EXPECT_EQ(in.Remaining(), 0u) << "bytes left after one key";
  return k ? k->kind : keyKind::kIgnore;
}

Key rune(char32_t c) { return Key{keyKind::kRune, c}; }
Key key(keyKind k) { return Key{k}; }

struct Case {
  std::string bytes;
  keyKind want;
};

void checkTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(decodeOne(c.bytes), c.want);
  }
}

TEST(KeyDecoding, SingleBytes) {
  checkTable({
      {"\x01", keyKind::kHome},
      {"\x02", keyKind::kLeft},
      {"\x03", keyKind::kInterrupt},
      {"\x04", keyKind::kEOF},
      {"\x05", keyKind::kEnd},
      {"\x06", keyKind::kRight},
      {"\x07", keyKind::kCancel},
      {"\x08", keyKind::kBackspace},
      {"\x7f", keyKind::kBackspace},
      {"\x09", keyKind::kTab},
      {"\x0a", keyKind::kNewline},  // Ctrl+J
      {"\x0b", keyKind::kKillLineEnd},
      {"\x0c", keyKind::kClearScreen},
      {"\x0d", keyKind::kEnter},
      {"\x0e", keyKind::kDown},
      {"\x10", keyKind::kUp},
      {"\x12", keyKind::kSearch},
      {"\x15", keyKind::kKillLineStart},
      {"\x17", keyKind::kKillWordBack},
      {"\x19", keyKind::kYank},
      {"\x1a", keyKind::kSuspend},
      {"a", keyKind::kRune},
      {" ", keyKind::kRune},
      {"~", keyKind::kRune},
      // The other control letters do nothing.
      {std::string(1, '\0'), keyKind::kIgnore},
      {"\x0f", keyKind::kIgnore},
      {"\x11", keyKind::kIgnore},
      {"\x1f", keyKind::kIgnore},
  });
}

TEST(KeyDecoding, EscapeSequences) {
  checkTable({
      // ESC followed by CR or LF: Escape then Enter, or Alt+Enter.
      {"\x1b\r", keyKind::kNewline},
      {"\x1b\n", keyKind::kNewline},
      // Alt+letters and Alt+Backspace.
      {"\x1b"
       "b",
       keyKind::kWordLeft},
      {"\x1b"
       "f",
       keyKind::kWordRight},
      {"\x1b"
       "d",
       keyKind::kKillWordForward},
      {"\x1b\x7f", keyKind::kKillWordBack},
      {"\x1b\x08", keyKind::kKillWordBack},
      {"\x1bx", keyKind::kIgnore},  // never text
      {"\x1b\xc3\xa9", keyKind::kIgnore},
      {"\x1b\x03", keyKind::kInterrupt},  // Escape then Ctrl+C still interrupts
      // Escape then a key that sends a sequence: the key counts.
      {"\x1b\x1b[D", keyKind::kLeft},
      {"\x1b\x1b\x1b[C", keyKind::kRight},
      // SS3 cursor keys, rxvt's Ctrl+arrows and keypad Enter.
      {"\x1bOA", keyKind::kUp},
      {"\x1bOB", keyKind::kDown},
      {"\x1bOC", keyKind::kRight},
      {"\x1bOD", keyKind::kLeft},
      {"\x1bOF", keyKind::kEnd},
      {"\x1bOH", keyKind::kHome},
      {"\x1bOd", keyKind::kWordLeft},
      {"\x1bOc", keyKind::kWordRight},
      {"\x1bOM", keyKind::kEnter},
      {"\x1bOP", keyKind::kIgnore},  // F1
      // CSI cursor keys; Ctrl or Alt with Left/Right moves by words.
      {"\x1b[A", keyKind::kUp},
      {"\x1b[B", keyKind::kDown},
      {"\x1b[C", keyKind::kRight},
      {"\x1b[D", keyKind::kLeft},
      {"\x1b[H", keyKind::kHome},
      {"\x1b[F", keyKind::kEnd},
      {"\x1b[1;5C", keyKind::kWordRight},
      {"\x1b[1;5D", keyKind::kWordLeft},
      {"\x1b[1;3D", keyKind::kWordLeft},
      {"\x1b[1;2C", keyKind::kRight},
      {"\x1b[1;2A", keyKind::kUp},
      {"\x1b[1;5B", keyKind::kDown},
      // CSI ~ forms of Home, End and Delete.
      {"\x1b[1~", keyKind::kHome},
      {"\x1b[7~", keyKind::kHome},
      {"\x1b[4~", keyKind::kEnd},
      {"\x1b[8~", keyKind::kEnd},
      {"\x1b[3~", keyKind::kDelete},
      {"\x1b[3;5~", keyKind::kDelete},
      // xterm modifyOtherKeys: CSI 27 ; modifiers ; code ~ is the key.
      {"\x1b[27;2;13~", keyKind::kNewline},
      {"\x1b[27;5;13~", keyKind::kNewline},
      {"\x1b[27;1;13~", keyKind::kEnter},
      {"\x1b[27;5;99~", keyKind::kInterrupt},
      {"\x1b[27;2;9~", keyKind::kTab},
      {"\x1b[27;2~", keyKind::kIgnore},
      // Keys we do not use.
      {"\x1b[2~", keyKind::kIgnore},  // Insert
      {"\x1b[5~", keyKind::kIgnore},  // Page Up
      {"\x1b[15~", keyKind::kIgnore},
      {"\x1b[201~", keyKind::kIgnore},   // a paste end without its start
      {"\x1b[I", keyKind::kIgnore},      // focus in
      {"\x1b[Z", keyKind::kIgnore},      // Shift+Tab
      {"\x1b[?1;2c", keyKind::kIgnore},  // device attributes reply
      {"\x1b[?1u", keyKind::kIgnore},    // keyboard protocol flags reply
  });
}

// Every key a terminal reports in the keyboard protocol's form means what the
// same key means without it.
TEST(KeyDecoding, KeyboardProtocolFormsMeanTheLegacyKeys) {
  checkTable({
      {"\x1b[13u", keyKind::kEnter},
      {"\x1b[13;1u", keyKind::kEnter},
      {"\x1b[13;0u", keyKind::kEnter},
      {"\x1b[13;2u", keyKind::kNewline},  // Shift
      {"\x1b[13;3u", keyKind::kNewline},  // Alt
      {"\x1b[13;5u", keyKind::kNewline},  // Ctrl
      {"\x1b[13;65u", keyKind::kEnter},   // Caps Lock alone is no modifier
      {"\x1b[57414u", keyKind::kEnter},   // keypad Enter
      {"\x1b[27u", keyKind::kEscape},
      {"\x1b[27;5u", keyKind::kEscape},
      {"\x1b[9u", keyKind::kTab},
      {"\x1b[127u", keyKind::kBackspace},
      {"\x1b[127;3u", keyKind::kKillWordBack},  // Alt+Backspace
      {"\x1b[127;5u", keyKind::kKillWordBack},  // Ctrl+Backspace
      // Ctrl+letters are the control keys, whatever the case and locks.
      {"\x1b[99;5u", keyKind::kInterrupt},
      {"\x1b[100;5u", keyKind::kEOF},
      {"\x1b[97;5u", keyKind::kHome},
      {"\x1b[101;5u", keyKind::kEnd},
      {"\x1b[106;5u", keyKind::kNewline},
      {"\x1b[107;5u", keyKind::kKillLineEnd},
      {"\x1b[108;5u", keyKind::kClearScreen},
      {"\x1b[114;5u", keyKind::kSearch},
      {"\x1b[117;5u", keyKind::kKillLineStart},
      {"\x1b[119;5u", keyKind::kKillWordBack},
      {"\x1b[121;5u", keyKind::kYank},
      {"\x1b[122;5u", keyKind::kSuspend},
      {"\x1b[103;5u", keyKind::kCancel},
      {"\x1b[99;6u", keyKind::kInterrupt},     // Ctrl+Shift+C
      {"\x1b[99;69u", keyKind::kInterrupt},    // with Caps Lock
      {"\x1b[99:67;5u", keyKind::kInterrupt},  // with the shifted key as a sub-field
      {"\x1b[49;5u", keyKind::kIgnore},        // Ctrl+1
      // Alt+letters.
      {"\x1b[98;3u", keyKind::kWordLeft},
      {"\x1b[102;3u", keyKind::kWordRight},
      {"\x1b[100;3u", keyKind::kKillWordForward},
      {"\x1b[120;3u", keyKind::kIgnore},
      // Plain and shifted characters are text; keys without text are not.
      {"\x1b[97u", keyKind::kRune},
      {"\x1b[65;2u", keyKind::kRune},
      {"\x1b[57399u", keyKind::kIgnore},    // keypad 0 without Num Lock
      {"\x1b[57441;2u", keyKind::kIgnore},  // Shift on its own
      {"\x1b[1;2u", keyKind::kIgnore},
      {"\x1b[u", keyKind::kIgnore},
      // Keypad cursor keys and Delete.
      {"\x1b[57417u", keyKind::kLeft},
      {"\x1b[57418;5u", keyKind::kWordRight},
      {"\x1b[57419u", keyKind::kUp},
      {"\x1b[57426u", keyKind::kDelete},
  });
  EXPECT_THAT(decodeAll("\x1b[233u"), ElementsAre(rune(U'é')));
}

// Without the keyboard protocol the Escape key is a lone ESC: the quiet after
// it, not the next byte, ends it.
TEST(KeyDecoding, EscapeTimeOut) {
  std::string bytes;
  size_t next = 0;
  size_t delivered = 0;  // bytes the "terminal" has sent so far
  int waits = 0;
  BufferedReader br(
      [&](std::span<char> into) -> Result<size_t> {
        if (delivered == next) delivered = bytes.size();  // a blocking read gets the rest
        const size_t n = std::min(into.size(), delivered - next);
        std::copy_n(bytes.data() + next, n, into.data());
        next += n;
        return n;
      },
      16,
      [&](std::chrono::milliseconds wait) {
        ++waits;
        EXPECT_EQ(wait, kEscapeWait);
        return delivered > next;
      });
  keyReader kr{&br};
  const auto typed = [&](std::string_view first, std::string_view later) {
    bytes = std::string(first) + std::string(later);
    next = 0;
    delivered = first.size();
  };
  // Escape, then Left a moment later: Escape, then Left; nothing inserted.
  typed("\x1b", "\x1b[D");
  EXPECT_EQ(kr.readKey().value(), key(keyKind::kEscape));
  EXPECT_EQ(kr.readKey().value(), key(keyKind::kLeft));
  // Escape, then x: Escape, then the x.
  typed("\x1b", "x");
  EXPECT_EQ(kr.readKey().value(), key(keyKind::kEscape));
  EXPECT_EQ(kr.readKey().value(), rune(U'x'));
  // A sequence that arrives together is one key.
  typed("\x1b[D", "");
  EXPECT_EQ(kr.readKey().value(), key(keyKind::kLeft));
  EXPECT_GT(waits, 0);
}

TEST(KeyDecoding, BracketedPaste) {
  struct PasteCase {
    const char* name;
    std::string bytes;
    std::u32string want;
  };
  const PasteCase kCases[] = {
      {"line breaks of every kind", "a\rb\nc\r\nd\n\re", U"a\nb\nc\nd\n\ne"},
      {"tabs stay", "\tx\ty", U"\tx\ty"},
      {"controls are dropped",
       "a\x03"
       "b\x04\x1a\x7f"
       "c\x1b"
       "d",
       U"abcd"},
      {"keys inside are text", "\x1b[A/help @x\x1b[20", U"[A/help @x[20"},
      {"utf-8 and C1 controls", "é\xc2\x85中\xff", U"é中\uFFFD"},
      {"an ESC right before the end", "x\x1b", U"x"},
      {"empty", "", U""},
  };
  for (const PasteCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = "\x1b[200~" + c.bytes + "\x1b[201~z";
    for (size_t chunk : {0, 1, 3}) {
      Key paste{keyKind::kPaste};
      paste.text = c.want;
      EXPECT_THAT(decodeAll(bytes, chunk), ElementsAre(paste, rune(U'z')));
    }
  }
  // A paste cut short by end of input keeps what arrived.
  Key cut{keyKind::kPaste};
  cut.text = U"ab[20";
  EXPECT_THAT(decodeAll("\x1b[200~ab\x1b[20"), ElementsAre(cut));
}

TEST(KeyDecoding, Utf8) {
  EXPECT_THAT(decodeAll("\xc3\xa9"), ElementsAre(rune(U'é')));
  EXPECT_THAT(decodeAll("\xe4\xb8\xad\xf0\x9f\x98\x80"), ElementsAre(rune(U'中'), rune(U'😀')));
  // A continuation byte cannot start a character.
  EXPECT_THAT(decodeAll("\xa9"), ElementsAre(key(keyKind::kIgnore)));
  EXPECT_THAT(decodeAll("\xff"
                        "a"),
              ElementsAre(key(keyKind::kIgnore), rune(U'a')));
  // A malformed sequence is consumed whole: the A is lost.
  EXPECT_THAT(decodeAll("\xc3"
                        "Ab"),
              ElementsAre(rune(0xFFFD), rune(U'b')));
  // Overlong forms and surrogates are malformed too.
  EXPECT_THAT(decodeAll("\xc0\xaf"), ElementsAre(rune(0xFFFD)));
  EXPECT_THAT(decodeAll("\xed\xa0\x80"), ElementsAre(rune(0xFFFD)));
  // Input ending inside a character: nothing usable, no error.
  EXPECT_THAT(decodeAll("\xe4\xb8"), ElementsAre(key(keyKind::kIgnore)));
}

TEST(KeyDecoding, EscapeFollowedByAKeyNeverInsertsIt) {
  EXPECT_THAT(decodeAll("\x1bxy"), ElementsAre(key(keyKind::kIgnore), rune(U'y')));
  EXPECT_THAT(decodeAll("\x1b\rz"), ElementsAre(key(keyKind::kNewline), rune(U'z')));
  // ESC at the very end is the Escape key; a sequence cut short by end of
  // input gives one ignored key, no error.
  EXPECT_THAT(decodeAll("\x1b"), ElementsAre(key(keyKind::kEscape)));
  EXPECT_THAT(decodeAll("\x1bO"), ElementsAre(key(keyKind::kIgnore)));
  EXPECT_THAT(decodeAll("\x1b[13;2"), ElementsAre(key(keyKind::kIgnore)));
}

TEST(KeyDecoding, ReadErrorOnlyOnTheFirstByte) {
  StringByteReader empty("");
  keyReader kr{&empty};
  auto k = kr.readKey();
  ASSERT_FALSE(k.has_value());
  EXPECT_TRUE(k.error().Is(ErrKind::kEndOfInput));
  EXPECT_EQ(k.error().Message(), "EOF");
}

TEST(KeyDecoding, EveryChunkingGivesTheSameKeys) {
  const std::string typed =
      "ab\x1b[13;2u\xc3\xa9\x1b[1;5C\x1bOH\x1b[4~\x1b\r\xe4\xb8\xad\x1b[?1;2c\x7f\x03\x1b[27u"
      "\x1b[27;2;13~x";
  const std::vector<Key> whole = decodeAll(typed);
  EXPECT_EQ(whole.size(), 15u);
  for (size_t chunk : {1, 2, 3, 5, 7}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(decodeAll(typed, chunk), whole);
  }
}

TEST(KeyDecoding, LongParameterTextIsConsumedWithoutLimit) {
  // A long run of parameter bytes (a paste gone wrong, a hostile reply) is
  // read to its final byte and the next key survives.
  std::string seq = "\x1b[" + std::string(100000, '9') + ";" + std::string(5000, ';') + "u";
  EXPECT_THAT(decodeAll(seq + "z"), ElementsAre(key(keyKind::kIgnore), rune(U'z')));
  // Leading zeros do not change a number.
  EXPECT_THAT(decodeAll("\x1b[" + std::string(300, '0') + "13;2u"),
              ElementsAre(key(keyKind::kNewline)));
}

TEST(SplitNums, Parts) {
  EXPECT_THAT(splitNums(""), IsEmpty());
  EXPECT_THAT(splitNums("13"), ElementsAre(13));
  EXPECT_THAT(splitNums("27;2;13"), ElementsAre(27, 2, 13));
  EXPECT_THAT(splitNums(";5"), ElementsAre(0, 5));
  EXPECT_THAT(splitNums("1;"), ElementsAre(1, 0));
  EXPECT_THAT(splitNums("?1;2"), ElementsAre(-1, 2));
  EXPECT_THAT(splitNums("1:2;-3"), ElementsAre(1, -1));  // sub-fields after ":" are skipped
  EXPECT_THAT(splitNums("99:67;6:1"), ElementsAre(99, 6));
  EXPECT_THAT(splitNums("99999999999999999999"), ElementsAre(1000000));
}

TEST(InterpretCSI, EnterNeedsAModifierAboveOneForNewline) {
  const std::vector<int> plain{13}, one{13, 1}, shift{13, 2}, odd{13, -1};
  EXPECT_EQ(interpretCSI(plain, 'u'), keyKind::kEnter);
  EXPECT_EQ(interpretCSI(one, 'u'), keyKind::kEnter);
  EXPECT_EQ(interpretCSI(shift, 'u'), keyKind::kNewline);
  EXPECT_EQ(interpretCSI(odd, 'u'), keyKind::kEnter);
  EXPECT_EQ(interpretCSI({}, 'A'), keyKind::kUp);
  EXPECT_EQ(interpretCSI({}, '~'), keyKind::kIgnore);
  EXPECT_EQ(csiKey(std::vector<int>{200}, '~'), key(keyKind::kPaste));
  EXPECT_EQ(arrowKey('Z'), keyKind::kIgnore);
}

}  // namespace
}  // namespace nimbrel::term
