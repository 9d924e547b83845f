#include "base/text_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel {
namespace {

struct filterCase {
  std::string name;
  std::string in;
  std::string want;
};

const filterCase kCases[] = {
    {"plain text passes", "hello, world", "hello, world"},
    {"line feeds and tabs stay", "a\tb\nc\n", "a\tb\nc\n"},
    {"SGR colour stays", "\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
    {"SGR with colon sub-parameters stays", "\x1b[38:5:111mx\x1b[m", "\x1b[38:5:111mx\x1b[m"},
    {"OSC 52 clipboard write", "\x1b]52;c;cm0gLXJmIH4=\x07", "^[]52;c;cm0gLXJmIH4=^G"},
    {"OSC 52 with string terminator", "\x1b]52;c;eA==\x1b\\", "^[]52;c;eA==^[\\"},
    {"cursor up and erase", "ok\x1b[2A\x1b[2K", "ok^[[2A^[[2K"},
    {"clear screen and home", "\x1b[2J\x1b[H", "^[[2J^[[H"},
    {"window title", "\x1b]0;pwned\x07", "^[]0;pwned^G"},
    {"CSI with private marker", "\x1b[?25l", "^[[?25l"},
    {"ESC at the very end", "abc\x1b", "abc^["},
    {"SGR longer than any real one", "\x1b[" + std::string(70, '1') + "m",
     "^[[" + std::string(70, '1') + "m"},
    {"CRLF becomes LF", "a\r\nb\r\n", "a\nb\n"},
    {"bare CR shows", "safe\rrm -rf", "safe^Mrm -rf"},
    {"CR at the end is dropped", "done\r", "done"},
    {"other C0 controls", std::string("\0\x07\x08\x0b\x0c", 5), "^@^G^H^K^L"},
    {"DEL", "a\x7f", "a^?"},
    {"C1 CSI",
     "\xc2\x9b"
     "2J",
     "^[[2J"},
    {"C1 OSC",
     "\xc2\x9d"
     "0;x",
     "^[]0;x"},
    {"invalid UTF-8", "a\xff\xfe b", "a\xef\xbf\xbd\xef\xbf\xbd b"},
    {"truncated character at the end", "a\xe4\xb8", "a\xef\xbf\xbd\xef\xbf\xbd"},
    {"wide and combining characters stay", "東京 e\xcc\x81", "東京 e\xcc\x81"},
};

TEST(OutputFilter, NeutralizesEverythingButLineFeedsTabsAndColours) {
  for (const filterCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Neutralize(c.in), c.want);
  }
}

// Every split of the text into two pieces, and byte-at-a-time feeding, give
// the same output as filtering it whole.
TEST(OutputFilter, AnyChunkingGivesTheWholeTextResult) {
  for (const filterCase& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      OutputFilter f;
      std::string got = f.Feed(c.in.substr(0, cut));
      got += f.Feed(c.in.substr(cut));
      got += f.Flush();
      EXPECT_EQ(got, c.want) << "cut at " << cut;
    }
    OutputFilter f;
    std::string got;
    for (char ch : c.in) got += f.Feed(std::string(1, ch));
    got += f.Flush();
    EXPECT_EQ(got, c.want) << "byte at a time";
  }
}

TEST(OutputFilter, HoldsBackOnlyWhatTheNextPieceCanChange) {
  OutputFilter f;
  EXPECT_EQ(f.Feed("red: \x1b[3"), "red: ");
  EXPECT_EQ(f.Feed("1mhot\x1b[0m"), "\x1b[31mhot\x1b[0m");
  EXPECT_EQ(f.Feed("line\r"), "line");
  EXPECT_EQ(f.Feed("\nnext"), "\nnext");
  EXPECT_EQ(f.Feed("\xe6\x9d"), "");
  EXPECT_EQ(f.Feed("\xb1"), "東");
  EXPECT_EQ(f.Flush(), "");
}

// The same character shows the same way in the same kind of place: one row
// per input, one column per policy.
TEST(TextPolicies, EachPlaceHasOneForm) {
  struct Case {
    const char* name;
    std::string in;
    std::string console;  // Neutralize
    std::string field;    // OneLineField
    std::string model;    // StripControls
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case kPolicyCases[] = {
      {"plain", "abc é", "abc é", "abc é", "abc é"},
      {"escape", "a\x1b]52;c;x\x07", "a^[]52;c;x^G", "a" + fffd + "]52;c;x" + fffd, "a]52;c;x"},
      {"colour", "\x1b[31mr", "\x1b[31mr", fffd + "[31mr", "[31mr"},
      {"tab and line feed", "a\tb\nc", "a\tb\nc", "a" + fffd + "b" + fffd + "c", "a\tb\nc"},
      {"carriage return", "a\rb", "a^Mb", "a" + fffd + "b", "ab"},
      {"DEL", "a\x7f", "a^?", "a" + fffd, "a"},
      {"C1 CSI", "a\xc2\x9b", "a^[[", "a" + fffd, "a"},
      {"invalid byte", "a\xff", "a" + fffd, "a" + fffd, "a" + fffd},
  };
  for (const Case& c : kPolicyCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Neutralize(c.in), c.console);
    EXPECT_EQ(OneLineField(c.in), c.field);
    EXPECT_EQ(StripControls(c.in), c.model);
  }
}

}  // namespace
}  // namespace nimbrel
