/*
 * Table tests for splitting terminal replies from typed input, and for judging whether a reported
 * background colour is dark.
 */
#include "term/bg_query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbrel::term {
namespace {

// Each case gives the raw bytes and expects three things: the background colour reply, whether a
// device-attributes reply was seen, and the bytes left over as keystrokes.
TEST(SplitAnswers, AnswersOutKeysKept) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> background;
    bool deviceAttributes;
    std::string typed;
  };
  const Case kCases[] = {
      {"colour with ST, then DA", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?62;22c",
       "rgb:ffff/ffff/ffff", true, ""},
      {"colour with BEL", "\x1b]11;rgb:0000/0000/0000\a", "rgb:0000/0000/0000", false, ""},
      {"no colour, only DA", "\x1b[?1;2c", std::nullopt, true, ""},
      {"keys around the answers", "ab\x1b]11;rgb:1/2/3\acd\x1b[?6cef", "rgb:1/2/3", true, "abcdef"},
      {"arrow keys stay keys", "\x1b[A\x1b[?1c", std::nullopt, true, "\x1b[A"},
      {"an answer cut off is dropped", "x\x1b]11;rgb:ff", std::nullopt, false, "x"},
      {"other OSC answers are dropped", "\x1b]10;rgb:0/0/0\a", std::nullopt, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // typed keeps ordinary keys and any escape sequences that are not replies, in their original
    // order. A reply cut off at the end of the input is dropped rather than kept as typed text.
    const terminalAnswers got = splitAnswers(c.bytes);
    EXPECT_EQ(got.background, c.background);
    EXPECT_EQ(got.deviceAttributes, c.deviceAttributes);
    EXPECT_EQ(got.typed, c.typed);
  }
}

// Colours come as "rgb:" with one to four hex digits per component. Any other form gives nullopt:
// two components, a non-hex digit, an "rgba:" prefix or five digits.
TEST(DarkColour, LuminanceDecides) {
  struct Case {
    std::string rgb;
    std::optional<bool> dark;
  };
  const Case kCases[] = {
      {"rgb:ffff/ffff/ffff", false},  // xterm's default white
      {"rgb:0000/0000/0000", true},
      {"rgb:1e1e/1e1e/2e2e", true},
      {"rgb:fd/f6/e3", false},  // two digits per component (Solarized light)
      {"rgb:f/f/f", false},
      {"rgb:0/8/0", true},
      {"rgb:ffff/ffff", std::nullopt},
      {"rgb:gg/00/00", std::nullopt},
      {"rgba:0/0/0/0", std::nullopt},
      {"rgb:12345/0/0", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rgb);
    EXPECT_EQ(darkColour(c.rgb), c.dark);
  }
}

}  // namespace
}  // namespace nimbrel::term
