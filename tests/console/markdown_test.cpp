/*
 * Tests the console markdown renderer by calling NewMarkdownRenderer and Render, then checking the
 * output in three ways: byte for byte against golden files kept beside this source, against
 * hand-written text after colour is stripped, and against exact SGR colour sequences. The helper
 * visible makes escapes readable, and plain removes them so the text can be compared. Each
 * MarkdownTest builds a fresh renderer through render, while its ScopedEnv member holds COLORFGBG
 * to a null value. Other tests cover the style sheet overrides, background detection from
 * COLORFGBG, neutralising control bytes found in the input, and staying bounded on deep nesting
 * and tiny widths.
 */
#include "console/markdown.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "support/temp_dir.h"

namespace nimbrel::console {
namespace {

namespace fs = std::filesystem;

// Rendered output with ESC written as "\e", the form the golden files keep
// so that reviews can read them.
std::string visible(std::string_view s) {
  std::string out;
  // Works byte by byte, so multi-byte UTF-8 characters pass through unchanged; only the 0x1b byte
  // is replaced.
  for (char c : s) {
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

// Removes SGR sequences.
std::string plain(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // On ESC the index jumps to the next 'm', and the loop's ++i then moves past it, so
    // "\x1b[1;38;5;111m# H1" becomes "# H1". If no 'm' follows an ESC, everything from that ESC
    // onward is dropped.
    if (s[i] == '\x1b') {
      const size_t m = s.find('m', i);
      if (m == std::string_view::npos) break;
      i = m;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Built from __FILE__, so the directory depends on the path the compiler recorded for this source;
// a relative path would be resolved against the working directory.
const fs::path kGolden = fs::path(__FILE__).parent_path() / "golden";

class MarkdownTest : public ::testing::Test {
 protected:
  // The console's own style on a dark terminal, whatever the environment.
  std::string render(std::string_view md, int width) {
    // EXPECT rather than ASSERT, so a failed check is recorded but the helper still returns a
    // string the caller can compare.
    auto r = NewMarkdownRenderer(width);
    EXPECT_NE(r, nullptr);
    auto out = r->Render(md);
    EXPECT_TRUE(out.has_value());
    // A failed render gives an empty string, so the caller's comparison fails instead of the
    // optional throwing.
    return out.value_or("");
  }

  ::nimbrel::testing::ScopedEnv colors_{"COLORFGBG", nullptr};
};

// Golden files hold the exact bytes of representative documents. After a
// deliberate change, NIMBREL_UPDATE_GOLDEN=1 rewrites them; read the new
// output in a real terminal before keeping it.
TEST_F(MarkdownTest, GoldenDocuments) {
  struct Case {
    std::string doc;
    int width;
  };
  const Case kCases[] = {
      {"typical_answer", 78}, {"wrapping", 40}, {"wrapping", 100},
      {"cjk_table", 60},      {"long_url", 40},
  };
  // Only the variable's presence is checked, so any value, even "0" or an empty one, switches the
  // test into rewrite mode.
  const bool update = std::getenv("NIMBREL_UPDATE_GOLDEN") != nullptr;
  for (const Case& c : kCases) {
    // Includes the width, for example "wrapping.w40.golden", so one document rendered at two
    // widths keeps two separate golden files.
    const std::string name = c.doc + ".w" + std::to_string(c.width) + ".golden";
    SCOPED_TRACE(name);
    const std::string got = visible(render(readFile(kGolden / (c.doc + ".md")), c.width));
    if (update) {
      // In update mode each file is overwritten and the comparison is skipped, so the run passes
      // whatever the output is.
      std::ofstream(kGolden / name, std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, readFile(kGolden / name));
  }
}

// Every line stays within the width, except code lines and whole URLs,
// which the terminal wraps itself.
TEST_F(MarkdownTest, LinesFitTheWidth) {
  for (const char* doc : {"typical_answer", "wrapping", "cjk_table", "long_url"}) {
    const std::string md = readFile(kGolden / (std::string(doc) + ".md"));
    for (int width : {20, 33, 40, 61, 100}) {
      SCOPED_TRACE(std::string(doc) + " at " + std::to_string(width));
      // Colour is stripped before measuring because SGR bytes take no columns; utf8::Width counts
      // display columns, so wide CJK characters count as two.
      const std::string out = plain(render(md, width));
      for (const std::string& l : Split(out, '\n')) {
        if (utf8::Width(l) <= width) continue;
        // Code lines are recognised by their four-space indent, and URLs by "://" appearing
        // anywhere on the line.
        const bool code = HasPrefix(l, "    ");
        const bool url = l.find("://") != std::string::npos;
        EXPECT_TRUE(code || url) << "too wide: " << l;
      }
    }
  }
}

// Stripping colour from the output leaves the document's words, in order.
TEST_F(MarkdownTest, StrippedOutputKeepsTheWords) {
  const std::string md =
      "# Title here\n\nSome *emphasised* and **strong** words with `code` and ~~gone~~.\n\n"
      "- one\n- two\n\n> quoted words\n\n```\ncode line\n```\n";
  const std::string out = plain(render(md, 30));
  // Each search starts after the previous match, so the words must appear in this order; the
  // repeated "words" and "code" must each be found again further on.
  size_t pos = 0;
  for (std::string_view w : {"Title", "here", "Some", "emphasised", "strong", "words", "code",
                             "gone", "one", "two", "quoted", "words", "code", "line"}) {
    const size_t at = out.find(w, pos);
    ASSERT_NE(at, std::string::npos) << w;
    pos = at + w.size();
  }
}

TEST_F(MarkdownTest, StructureOfCommonBlocks) {
  struct Case {
    std::string name;
    std::string md;
    int width;
    std::string want;  // SGR removed
  };
  // Each expected text starts with a blank line and indents blocks by two columns. For example,
  // "aaa bbb ccc" at width 9 leaves 7 columns, so "aaa bbb" fills the line exactly and "ccc"
  // wraps. At width 7, "abcdefghij" is cut into 5-column pieces, and the rule at width 10 is 8
  // characters long. The fourth bullet level reuses ▪, and the tab in fenced code becomes spaces
  // without wrapping.
  const Case kCases[] = {
      {"empty document", "", 40, ""},
      {"blank document", "\n\n  \n", 40, ""},
      {"soft break stays a break", "one\ntwo", 40, "\n  one\n  two\n"},
      {"hard break", "one  \ntwo", 40, "\n  one\n  two\n"},
      {"paragraphs are separated", "a\n\nb", 40, "\n  a\n\n  b\n"},
      {"wrap at the width", "aaa bbb ccc", 9, "\n  aaa bbb\n  ccc\n"},
      {"long word is cut", "abcdefghij", 7, "\n  abcde\n  fghij\n"},
      {"headings", "# One\n## Two\n###### Six", 40, "\n  # One\n\n  ## Two\n\n  ###### Six\n"},
      {"ordered numbers align right", "8. a\n9. b\n10. c", 40, "\n   8. a\n   9. b\n  10. c\n"},
      {"list start and paren", "3) x\n4) y", 40, "\n  3) x\n  4) y\n"},
      {"nested bullets", "- a\n  - b\n    - c\n      - d", 40,
       "\n  • a\n    ◦ b\n      ▪ c\n        ▪ d\n"},
      {"loose list", "- a\n\n- b", 40, "\n  • a\n\n  • b\n"},
      {"tasks", "- [x] done\n- [ ] open", 40, "\n  [✓] done\n  [ ] open\n"},
      {"wrapped item hangs", "- aaa bbb ccc", 11, "\n  • aaa bbb\n    ccc\n"},
      {"quote", "> a\n>\n> b", 40, "\n  │ a\n  │\n  │ b\n"},
      {"nested quote", "> > deep", 40, "\n  │ │ deep\n"},
      {"thematic break", "---", 10, "\n  ────────\n"},
      {"fenced code keeps lines", "```\nif x {\n\treturn\n}\n```", 8,
       "\n    if x {\n        return\n    }\n"},
      {"indented code", "    a  b", 40, "\n    a  b\n"},
      {"link with target", "[docs](https://x.io/d)", 40, "\n  docs https://x.io/d\n"},
      {"autolink shown once", "see https://x.io and www.y.org", 40,
       "\n  see https://x.io and www.y.org\n"},
      {"email autolink", "mail a@b.org", 40, "\n  mail a@b.org\n"},
      {"image", "![logo](img.png)", 40, "\n  Image: logo → img.png\n"},
      {"html break in text", "a<br>b", 40, "\n  a\n  b\n"},
      {"html block kept", "<div>\nhi\n</div>", 40, "\n  <div>\n  hi\n  </div>\n"},
      {"inline code padding", "run `make` now", 40, "\n  run  make  now\n"},
      {"table", "| a | b |\n|---|:-:|\n| xx | y |", 40, "\n  a  │ b\n  ───┼──\n  xx │ y\n"},
      {"table right aligned", "| n |\n|--:|\n| 1 |\n| 100 |", 40, "\n    n\n  ───\n    1\n  100\n"},
      {"table missing cells", "| a | b |\n|---|---|\n| x |", 40, "\n  a │ b\n  ──┼──\n  x │\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain(render(c.md, c.width)), c.want);
  }
}

TEST_F(MarkdownTest, WideTableShrinksToTheWidth) {
  const std::string md =
      "| Name | Description | Status |\n|---|---|---|\n"
      "| alpha | a long description that will not fit on one line of the table | ok |\n"
      "| b | short | failing badly |\n";
  // At 40 columns the long description cell cannot fit, so that column has to wrap while the
  // others keep their width.
  const std::string out = plain(render(md, 40));
  for (const std::string& l : Split(out, '\n')) {
    EXPECT_LE(utf8::Width(l), 40) << l;
  }
  // Narrow columns keep their natural width; the wide one takes the rest.
  EXPECT_NE(out.find("  Name  │ Description"), std::string::npos) << out;
  EXPECT_NE(out.find("  alpha │ a long"), std::string::npos) << out;
}

TEST_F(MarkdownTest, CjkCellsAreMeasuredInDisplayColumns) {
  // 名前 and 東京 are each two characters but four columns wide, so a byte or character count would
  // misalign the separators.
  const std::string out = plain(render("| 名前 | x |\n|---|---|\n| 東京 | 1 |\n| ab | 2 |", 40));
  // "名前" and "東京" take four columns, like "ab" padded with two spaces.
  EXPECT_NE(out.find("  名前 │ x\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  東京 │ 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  ab   │ 2\n"), std::string::npos) << out;
}

TEST_F(MarkdownTest, ConsoleStyleColours) {
  // Headings use bold colour 111 with no background. Inline code uses 111 on 236 with one space of
  // padding on each side. Link text is bold 216 and its URL is underlined 216, each closed by a
  // reset.
  const std::string out = render("# H1\n\n## H2\n\n###### H6\n\n`code` [text](http://u.rl)\n", 60);
  EXPECT_NE(out.find("\x1b[1;38;5;111m# H1"), std::string::npos) << visible(out);
  EXPECT_NE(out.find("\x1b[1;38;5;111m## H2"), std::string::npos) << visible(out);
  EXPECT_NE(out.find("\x1b[1;38;5;111m###### H6"), std::string::npos) << visible(out);
  EXPECT_NE(out.find("\x1b[38;5;111;48;5;236m code \x1b[0m"), std::string::npos) << visible(out);
  EXPECT_NE(out.find("\x1b[1;38;5;216mtext\x1b[0m"), std::string::npos) << visible(out);
  EXPECT_NE(out.find("\x1b[4;38;5;216mhttp://u.rl\x1b[0m"), std::string::npos) << visible(out);
}

TEST(MarkdownStyle, OverridesLaidOverTheStandardSheet) {
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // markdownStyle must be read while the chosen background is set. The background is then
    // restored to dark so that later tests, and the base sheet read next, are not left in light
    // mode.
    UseDarkBackground(dark);
    const StyleConfig s = markdownStyle();
    UseDarkBackground(true);
    const StyleConfig base = dark ? DarkStyle() : LightStyle();
    EXPECT_EQ(s.Heading.Color, "111");
    EXPECT_EQ(s.H1.Color, "111");
    EXPECT_EQ(s.H6.Color, "111");
    EXPECT_EQ(s.Code.Color, "111");
    // The standard H1 has a background and the override clears it; the two checks together show
    // the override is actually applied.
    EXPECT_EQ(s.H1.BackgroundColor, "");
    EXPECT_FALSE(base.H1.BackgroundColor.empty());
    EXPECT_EQ(s.Link.Color, "216");
    EXPECT_TRUE(s.Link.Underline);
    EXPECT_EQ(s.LinkText.Color, "216");
    ASSERT_TRUE(s.Chroma.has_value());
    EXPECT_EQ(s.Chroma->Error.BackgroundColor, "");
    EXPECT_EQ(s.Chroma->Error.Color, base.Chroma->Error.Color);
    // Everything else is the standard sheet's.
    EXPECT_EQ(s.Code.BackgroundColor, base.Code.BackgroundColor);
    EXPECT_EQ(s.CodeBlock.Color, base.CodeBlock.Color);
    EXPECT_EQ(s.Chroma->Keyword.Color, base.Chroma->Keyword.Color);
  }
}

TEST(MarkdownStyle, BackgroundIsDarkUnlessColorfgbgSaysLight) {
  struct Case {
    const char* value;
    bool dark;
  };
  // Cases include "0;15" and "0;9", which are light, and "7;8" and "0;99", which are dark. When
  // there are three fields, as in "0;default;15", the last field decides. An unset, empty or
  // "default" background counts as dark.
  const Case kCases[] = {
      {nullptr, true}, {"15;0", true},         {"0;15", false},         {"0;7", false},
      {"7;8", true},   {"12;default;0", true}, {"0;default;15", false}, {"default;default", true},
      {"", true},      {"0;99", true},         {"0;9", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // std::less<> is a transparent comparator, so the map can be searched with a string_view
    // without building a std::string.
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value != nullptr) vars["COLORFGBG"] = c.value;
    EXPECT_EQ(darkBackground(Environment(std::move(vars))), c.dark);
  }
}

// Control sequences inside the document are neutralised wherever they sit.
TEST_F(MarkdownTest, ControlSequencesInTheDocumentAreNeutralised) {
  // Mixes an OSC sequence ended by BEL with CSI sequences that are not SGR, and puts it into every
  // kind of block: heading, text, inline and fenced code, link, table and HTML.
  const std::string evil = "\x1b]52;c;cm0gLXJmIH4=\x07\x1b[2J\x1b[5A";
  const std::string md = "# h" + evil + "\n\ntext " + evil + " `code" + evil + "`\n\n```\n" + evil +
                         "\n```\n\n[a" + evil + "](http://x/" + evil + ")\n\n| " + evil +
                         " |\n|---|\n| " + evil + " |\n\n<div>" + evil + "</div>\n";
  const std::string out = render(md, 60);
  // Every ESC left in the output must open a CSI whose parameters hold only digits, ';' and ':' up
  // to the 'm', which means it is SGR colour and nothing else.
  for (size_t i = out.find('\x1b'); i != std::string::npos; i = out.find('\x1b', i + 1)) {
    const size_t m = out.find('m', i);
    ASSERT_NE(m, std::string::npos);
    const std::string params = out.substr(i + 2, m - i - 2);
    ASSERT_EQ(out[i + 1], '[') << visible(out);
    ASSERT_EQ(params.find_first_not_of("0123456789;:"), std::string::npos) << visible(out);
  }
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  // The injected bytes must appear as visible text, with ESC shown as ^[ and BEL as ^G, not be
  // dropped.
  EXPECT_NE(out.find("^[]52;c;cm0gLXJmIH4=^G^[[2J^[[5A"), std::string::npos) << visible(out);
}

TEST_F(MarkdownTest, ForeignColoursAreKeptButEndWithTheLine) {
  // A colour written in the source text is kept, but a reset is added before the line break so it
  // does not spread onto "next".
  const std::string out = render("a \x1b[31mred\nnext", 40);
  EXPECT_NE(out.find("\x1b[31mred\x1b[0m\n"), std::string::npos) << visible(out);
}

TEST_F(MarkdownTest, KnownLanguagesAreHighlighted) {
  // Keyword, function name, string and comment each get their own colour; the comment is also
  // italic (3).
  const std::string out = render("```python\ndef f(x):\n    return \"s\"  # note\n```", 60);
  EXPECT_NE(out.find("\x1b[38;5;204mdef"), std::string::npos) << visible(out);
  EXPECT_NE(out.find("\x1b[38;5;149mf"), std::string::npos) << visible(out);
  EXPECT_NE(out.find("\x1b[38;5;186m\"s\""), std::string::npos) << visible(out);
  EXPECT_NE(out.find("\x1b[3;38;5;244m# note"), std::string::npos) << visible(out);
  // An unknown language keeps the plain code colour.
  const std::string other = render("```brainfuck\n+[-]\n```", 60);
  EXPECT_NE(other.find("\x1b[38;5;244m+[-]\x1b[0m"), std::string::npos) << visible(other);
}

TEST_F(MarkdownTest, BlockCommentsCarryAcrossLines) {
  const std::string out = render("```c\n/* one\ntwo */ int x;\n```", 60);
  EXPECT_NE(out.find("\x1b[3;38;5;244mtwo */"), std::string::npos) << visible(out);
  EXPECT_NE(out.find("\x1b[38;5;81mint"), std::string::npos) << visible(out);
}

// Pathological nesting neither overflows the stack nor takes long.
TEST_F(MarkdownTest, DeepNestingIsBounded) {
  // Four cases: 20000 quote markers; 5000 emphasis delimiters on each side; 2000 list items, each
  // indented two columns more than the last (up to 3998 spaces); and 10000 brackets on each side.
  const std::string kDocs[] = {
      std::string(20000, '>') + " deep",
      std::string(5000, '*') + "x" + std::string(5000, '*'),
      [] {
        std::string s;
        for (int i = 0; i < 2000; ++i) s += std::string(static_cast<size_t>(i) * 2, ' ') + "- x\n";
        return s;
      }(),
      std::string(10000, '[') + "x" + std::string(10000, ']'),
  };
  for (const std::string& md : kDocs) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = render(md, 80);
    EXPECT_FALSE(out.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST_F(MarkdownTest, TinyWidthsStillTerminate) {
  const std::string md = readFile(kGolden / "typical_answer.md");
  // Widths of zero and below must still produce a renderer and a result. ASSERT stops the test
  // before Render is called on a null pointer.
  for (int width : {-5, 0, 1, 2, 3}) {
    SCOPED_TRACE(width);
    auto r = NewMarkdownRenderer(width);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->Render(md).has_value());
  }
}

}  // namespace
}  // namespace nimbrel::console
