#include "term/key_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
      {"\x03", keyKind::kInterrupt},
      {"\x04", keyKind::kEOF},
      {"\x05", keyKind::kEnd},
      {"\x08", keyKind::kBackspace},
      {"\x7f", keyKind::kBackspace},
      {"\x09", keyKind::kTab},
      {"\x0a", keyKind::kEnter},
      {"\x0d", keyKind::kEnter},
      {"a", keyKind::kRune},
      {" ", keyKind::kRune},
      {"~", keyKind::kRune},
      // The other control letters do nothing: Ctrl+B, F, K, U, W, Z, NUL.
      {std::string(1, '\0'), keyKind::kIgnore},
      {"\x02", keyKind::kIgnore},
      {"\x06", keyKind::kIgnore},
      {"\x0b", keyKind::kIgnore},
      {"\x15", keyKind::kIgnore},
      {"\x17", keyKind::kIgnore},
      {"\x1a", keyKind::kIgnore},
      {"\x1f", keyKind::kIgnore},
  });
}

TEST(KeyDecoding, EscapeSequences) {
  checkTable({
      // ESC followed by CR or LF: Alt+Enter.
      {"\x1b\r", keyKind::kNewline},
      {"\x1b\n", keyKind::kNewline},
      // SS3 cursor keys.
      {"\x1bOA", keyKind::kUp},
      {"\x1bOB", keyKind::kDown},
      {"\x1bOC", keyKind::kRight},
      {"\x1bOD", keyKind::kLeft},
      {"\x1bOF", keyKind::kEnd},
      {"\x1bOH", keyKind::kHome},
      {"\x1bOP", keyKind::kIgnore},  // F1
      // CSI cursor keys, modifiers ignored.
      {"\x1b[A", keyKind::kUp},
      {"\x1b[B", keyKind::kDown},
      {"\x1b[C", keyKind::kRight},
      {"\x1b[D", keyKind::kLeft},
      {"\x1b[H", keyKind::kHome},
      {"\x1b[F", keyKind::kEnd},
      {"\x1b[1;5C", keyKind::kRight},
      {"\x1b[1;2A", keyKind::kUp},
      // CSI ~ forms of Home and End.
      {"\x1b[1~", keyKind::kHome},
      {"\x1b[7~", keyKind::kHome},
      {"\x1b[4~", keyKind::kEnd},
      {"\x1b[8~", keyKind::kEnd},
      // Kitty keyboard protocol.
      {"\x1b[13u", keyKind::kEnter},
      {"\x1b[13;1u", keyKind::kEnter},
      {"\x1b[13;0u", keyKind::kEnter},
      {"\x1b[13;2u", keyKind::kNewline},  // Shift
      {"\x1b[13;3u", keyKind::kNewline},  // Alt
      {"\x1b[13;5u", keyKind::kNewline},  // Ctrl
      {"\x1b[27u", keyKind::kEscape},
      {"\x1b[27;5u", keyKind::kEscape},
      {"\x1b[99;5u", keyKind::kIgnore},  // Ctrl+C reported by the protocol
      {"\x1b[u", keyKind::kIgnore},
      // xterm modifyOtherKeys.
      {"\x1b[27;2;13~", keyKind::kNewline},
      {"\x1b[27;5;13~", keyKind::kNewline},
      {"\x1b[27;2;9~", keyKind::kIgnore},
      {"\x1b[27;2~", keyKind::kIgnore},
      // Keys we do not use.
      {"\x1b[3~", keyKind::kIgnore},  // Delete
      {"\x1b[2~", keyKind::kIgnore},  // Insert
      {"\x1b[5~", keyKind::kIgnore},  // Page Up
      {"\x1b[15~", keyKind::kIgnore},
      {"\x1b[200~", keyKind::kIgnore},   // bracketed paste start
      {"\x1b[I", keyKind::kIgnore},      // focus in
      {"\x1b[?1;2c", keyKind::kIgnore},  // device attributes reply
      {"\x1b[?1u", keyKind::kIgnore},    // keyboard protocol flags reply
      {"\x1b[1:2;13u", keyKind::kIgnore},
      {"\x1b[13:1;2u", keyKind::kIgnore},  // a colon spoils the first number
      // Anything else after ESC is one ignored key, its byte consumed.
      {"\x1bx", keyKind::kIgnore},
      {"\x1b\x1b", keyKind::kIgnore},
  });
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

TEST(KeyDecoding, LoneEscapeSwallowsTheNextByte) {
  EXPECT_THAT(decodeAll("\x1bxy"), ElementsAre(key(keyKind::kIgnore), rune(U'y')));
  EXPECT_THAT(decodeAll("\x1b\rz"), ElementsAre(key(keyKind::kNewline), rune(U'z')));
  // A sequence cut short by end of input gives one ignored key, no error.
  EXPECT_THAT(decodeAll("\x1b"), ElementsAre(key(keyKind::kIgnore)));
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
  EXPECT_THAT(splitNums("1:2;-3"), ElementsAre(-1, -1));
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
  EXPECT_EQ(arrowKey('Z'), keyKind::kIgnore);
}

}  // namespace
}  // namespace nimbrel::term
