#pragma once
// The Markdown renderer turns a model's answer into text for an ANSI
// terminal. cmark-gfm parses it (with the table, strikethrough, autolink and
// task-list extensions); our own renderer walks the tree and lays it out:
// paragraphs word-wrapped at the given width with single line breaks kept as
// breaks, headings, emphasis, inline and block code, block quotes, nested
// lists, tables measured in display columns, links with their targets and
// thematic breaks, coloured by a style sheet. Text from the document is
// neutralised by the output filter before it is laid out, so an answer cannot
// smuggle cursor moves or OSC sequences through the renderer.
//
// Rendering is pure: the same text and width always give the same bytes.
// Code blocks are not wrapped, and a URL longer than a line is kept whole so
// the terminal's own wrapping leaves it clickable and copyable.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace nimbrel::console {

// The look of one element. Colours are numbers of the 256-colour palette
// written as text ("111"); empty means the terminal's default. Prefix and
// Suffix are written around the element in its style.
struct TextStyle {
  std::string Color;
  std::string BackgroundColor;
  bool Bold = false;
  bool Faint = false;
  bool Italic = false;
  bool Underline = false;
  bool CrossedOut = false;
  std::string Prefix;
  std::string Suffix;
};

// Colours of the syntax highlighter for code blocks, one per token class.
struct CodePalette {
  TextStyle Text;
  TextStyle Error;
  TextStyle Comment;
  TextStyle Keyword;
  TextStyle KeywordType;
  TextStyle Name;  // function and type names after their keyword
  TextStyle LiteralString;
  TextStyle LiteralNumber;
  TextStyle Operator;
};

// The whole style sheet.
struct StyleConfig {
  int Margin = 2;  // columns left free on the left of every line

  TextStyle Document;
  TextStyle Heading;  // every heading; the level's own style is laid over it
  TextStyle H1, H2, H3, H4, H5, H6;
  TextStyle Emph;
  TextStyle Strong;
  TextStyle Strikethrough;
  TextStyle Code;  // inline code
  TextStyle CodeBlock;
  int CodeBlockMargin = 2;
  std::optional<CodePalette> Chroma;  // absent: code blocks in CodeBlock only
  TextStyle BlockQuote;               // the bar in front of quoted lines
  std::string BlockQuoteToken = "│ ";
  TextStyle Item;                                // list bullets
  std::string ItemBullets[3] = {"•", "◦", "▪"};  // by nesting level, the last repeats
  TextStyle Enumeration;
  std::string TaskTicked = "[✓]";
  std::string TaskUnticked = "[ ]";
  TextStyle Task;
  TextStyle Link;      // the target (URL)
  TextStyle LinkText;  // the link's words
  TextStyle Image;
  TextStyle ImageText;
  TextStyle HorizontalRule;
  std::string HorizontalRuleChar = "─";
  TextStyle TableHeader;
  TextStyle TableBorder;
  TextStyle HTML;
};

// The renderer's standard sheets for dark and light terminal backgrounds.
StyleConfig DarkStyle();
StyleConfig LightStyle();
// True unless env's COLORFGBG names a light background colour (7, or 9 to
// 15).
bool darkBackground(const Environment& env);
// Sets the background that markdownStyle() and NewMarkdownRenderer(width)
// assume: dark until start-up says otherwise (from darkBackground(env)).
void UseDarkBackground(bool dark);

// The sheet the console uses: the standard dark sheet (light when the
// terminal reports a light background) with the program's own colours for
// headings, inline code and links.
StyleConfig markdownStyle();

class MarkdownRenderer {
 public:
  MarkdownRenderer(int width, StyleConfig style);
  ~MarkdownRenderer();
  MarkdownRenderer(const MarkdownRenderer&) = delete;
  MarkdownRenderer& operator=(const MarkdownRenderer&) = delete;

  // Renders a document: a blank line, the laid-out blocks, and a line feed
  // after the last line; "" for a document without blocks. Fails only when
  // the parser cannot run.
  Result<std::string> Render(std::string_view markdown) const;
  int Width() const { return width_; }

 private:
  struct Impl;
  int width_;
  std::unique_ptr<Impl> impl_;
};

// A renderer wrapping at `width` columns with markdownStyle(), or nullptr
// when the parser's extensions cannot be found. Widths below 1 mean 80.
std::unique_ptr<MarkdownRenderer> NewMarkdownRenderer(int width);
std::unique_ptr<MarkdownRenderer> NewMarkdownRenderer(int width, StyleConfig style);

}  // namespace nimbrel::console
