/*
 * Tests the startup greeting box built by greetingForWidth: 11 lines, no trailing newline, a
 * 19-column logo cell beside a text cell whose width T follows from the usable width handed in.
 * Widths are measured in display columns after removing SGR colour codes. The tests cover the row
 * contents and colours, the backend label chosen from the settings' API, and cutting with an
 * ellipsis through truncateWidth. They also cover empty or null settings and control characters
 * that must not break the box.
 */
#include "shell/banner.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "shell/shell_fakes.h"

namespace nimbrel::shell {
namespace {

using testing::stripSGR;

// Settings with only the model and server URL set; every other field, including the API, keeps its
// default.
config::Settings settingsWith(std::string model, std::string url) {
  config::Settings s;
  s.Backend.Model = std::move(model);
  s.Backend.Url = std::move(url);
  return s;
}

// Because the banner has no trailing newline, splitting yields exactly its rows with no empty last
// element.
std::vector<std::string> lines(const std::string& text) { return Split(text, '\n'); }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each line is T + 28 columns wide. A usable width of 98 gives T = 70 and 78 gives 50. Without a
// terminal the line is 80 wide with T = 52. At 28 the text cell stays at its minimum of 12, so the
// box is 40 wide, wider than asked.
TEST(Greeting, BoxFitsTheWidth) {
  struct Case {
    int width;  // usable width handed in; 0 = not a terminal
    int wantT;
    int wantLineW;
  };
  const Case kCases[] = {
      {98, 70, 98},  // a 100-column terminal
      {0, 52, 80},   // no terminal
      {28, 12, 40},  // a 30-column terminal: the text cell keeps 12 columns
      {78, 50, 78},
  };
  const config::Settings s = settingsWith("qwen2.5-coder:7b", "http://localhost:11434");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.width);
    const std::string banner = greetingForWidth(&s, "/home/dev/project", c.width);
    EXPECT_FALSE(HasSuffix(banner, "\n"));
    const auto ls = lines(banner);
    ASSERT_EQ(ls.size(), 11u);
    for (const auto& l : ls) EXPECT_EQ(utf8::Width(stripSGR(l)), c.wantLineW) << stripSGR(l);
    // Border width: corner, 19 dashes over the logo cell, a junction, T + 6 dashes over the text
    // cell (3 spaces of padding on each side of the text) and a corner. For T = 70: 1 + 19 + 1 +
    // 76 + 1 = 98.
    EXPECT_EQ(stripSGR(ls.front()), "╭" + repeat("─", 19) + "┬" + repeat("─", c.wantT + 6) + "╮");
    EXPECT_EQ(stripSGR(ls.back()), "╰" + repeat("─", 19) + "┴" + repeat("─", c.wantT + 6) + "╯");
  }
}

// The blank logo cell is 5 + 9 + 5 = 19 columns. The 14-column title is padded to the text width
// of 70.
TEST(Greeting, RowsAndColours) {
  const config::Settings s = settingsWith("llama3", "http://gpu:11434");
  const auto ls = lines(greetingForWidth(&s, "/w", 98));
  const std::string bar = "\x1b[38;5;111m│\x1b[0m";
  const std::string blankLeft = std::string(9, ' ');
  // Title row: no logo on line 0, bold blue title.
  EXPECT_EQ(ls[1], bar + "     " + blankLeft + "     " + bar + "   " +
                       "\x1b[1;38;5;111m✻ Nimbrel Daro\x1b[0m" + std::string(70 - 14, ' ') + "   " +
                       bar);
  // The logo fills lines 2 to 5, centred, in the frame colour.
  EXPECT_NE(ls[3].find("\x1b[38;5;111m  ▄███▄  \x1b[0m"), std::string::npos);
  // Row 6 holds the logo's last row, and row 7 has no logo at all.
  EXPECT_NE(ls[6].find("\x1b[38;5;111m█ █ █ █ █\x1b[0m"), std::string::npos);
  EXPECT_EQ(ls[7].find("█"), std::string::npos);
  // Values in orange after a plain label.
  EXPECT_NE(ls[4].find("model      \x1b[38;5;215mllama3\x1b[0m"), std::string::npos);
  // Labels are padded to 11 columns ("model" plus six spaces, "workspace" plus two) before the
  // orange value.
  EXPECT_NE(ls[5].find("backend    \x1b[38;5;215mhttp://gpu:11434\x1b[0m"), std::string::npos);
  EXPECT_NE(ls[6].find("workspace  \x1b[38;5;215m/w\x1b[0m"), std::string::npos);
  EXPECT_NE(ls[8].find("\x1b[2mEnter to send · Ctrl+J for a new line\x1b[0m"), std::string::npos);
  EXPECT_NE(ls[9].find("\x1b[2m/help for commands · Ctrl-C interrupts · Ctrl-D to quit\x1b[0m"),
            std::string::npos);
}

// The protocol named in the second line follows s.Backend.Api: the default and kApiOpenAI each get
// their own label.
TEST(Greeting, NamesTheServersProtocol) {
  config::Settings s = settingsWith("m", "http://x");
  EXPECT_NE(greetingForWidth(&s, "/w", 98).find("local coding agent · Ollama backend"),
            std::string::npos);
  s.Backend.Api = config::kApiOpenAI;
  EXPECT_NE(greetingForWidth(&s, "/w", 98).find("local coding agent · OpenAI-compatible backend"),
            std::string::npos);
}

// Thirty "deep/" segments make the workspace far wider than the text cell.
TEST(Greeting, LongWorkspaceEndsInEllipsis) {
  const config::Settings s = settingsWith("m", "u");
  std::string ws = "/";
  ws += repeat("deep/", 30);
  ws += "project";
  const auto ls = lines(greetingForWidth(&s, ws, 80));  // T = 52
  const std::string& row = ls[6];
  const size_t at = row.find("workspace  \x1b[38;5;215m/deep/");
  ASSERT_NE(at, std::string::npos) << row;
  const std::string cell = stripSGR(row).substr(stripSGR(row).find("workspace"));
  // 52 columns of text, then three spaces and the bar.
  EXPECT_EQ(cell, truncateWidth("workspace  " + ws, 52) + "   │");
  // Label and value are cut together to exactly 52 columns, the last being the ellipsis.
  EXPECT_EQ(utf8::Width(truncateWidth("workspace  " + ws, 52)), 52);
  // The ellipsis stays inside the orange colour, which is reset before the padding and the bar.
  EXPECT_NE(row.find("…\x1b[0m   \x1b[38;5;111m│"), std::string::npos);
}

TEST(Greeting, EmptyModelIsLabelOnly) {
  const config::Settings s = settingsWith("", "http://x");
  const auto ls = lines(greetingForWidth(&s, "/w", 80));
  // With no model the row holds just the label, padded with 47 spaces to fill 52 columns, and no
  // orange code at all.
  EXPECT_NE(ls[4].find("   model" + std::string(52 - 5, ' ') + "   "), std::string::npos) << ls[4];
  EXPECT_EQ(ls[4].find("38;5;215"), std::string::npos);
  // A null record shows empty values too.
  EXPECT_EQ(greetingForWidth(nullptr, "/w", 80).find("model      \x1b[38;5;215m"),
            std::string::npos);
}

// An escape sequence and newlines in the model and workspace must neither reach the output raw nor
// add rows: still 11 lines, each 80 columns.
TEST(Greeting, ControlCharactersCannotBreakTheBox) {
  const config::Settings s = settingsWith("evil\x1b[2J\nmodel", "http://x");
  const std::string banner = greetingForWidth(&s, "/tmp/a\nb", 80);
  EXPECT_EQ(banner.find("\x1b[2J"), std::string::npos);
  const auto ls = lines(banner);
  ASSERT_EQ(ls.size(), 11u);
  for (const auto& l : ls) EXPECT_EQ(utf8::Width(stripSGR(l)), 80);
}

// A string that fits is returned whole. Otherwise it keeps characters up to w - 1 columns and
// appends the one-column ellipsis. For "日本語です" at 6: 日本 takes 4 columns, adding 語 would make 6 >
// 5, so the result is "日本…", 5 wide. At 5 the limit of 4 gives the same. For "ab日本" at 4, 日 would
// push "ab" past 3 columns.
TEST(TruncateWidth, CutsByDisplayColumns) {
  struct Case {
    std::string in;
    int w;
    std::string want;
  };
  const Case kCases[] = {
      {"hello", 5, "hello"},
      {"hello", 10, "hello"},
      {"hello!", 5, "hell…"},
      {"日本語です", 6, "日本…"},  // wide characters: 2 + 2 + the ellipsis
      {"日本語です", 5, "日本…"},
      {"ab日本", 4, "ab…"},  // the wide character would pass w - 1
      {"e\xcc\x81"
       "abcdef",
       4,
       "e\xcc\x81"
       "ab…"},  // a combining mark takes no column
      {"", 3, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in + " / " + std::to_string(c.w));
    EXPECT_EQ(truncateWidth(c.in, c.w), c.want);
  }
}

}  // namespace
}  // namespace nimbrel::shell
