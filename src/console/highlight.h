#pragma once
// highlighter colours the lines of a fenced code block by token class
// (comments, strings, numbers, keywords, type keywords, called or declared
// names, operators) for a handful of common languages, chosen by the fence's
// info string. It is a lexer of a few rules, not a parser: good enough to make
// an answer's code readable, never a judge of what the code means. Lines must
// already be neutralised; the state of block comments and multi-line strings
// carries from one line to the next.

#include <memory>
#include <string>
#include <string_view>

#include "console/markdown.h"

namespace nimbrel::console {

class highlighter {
 public:
  struct language;

  // nullptr when the info string names no known language.
  static std::unique_ptr<highlighter> For(std::string_view info);

  explicit highlighter(const language& lang) : lang_(lang) {}
  // The line with SGR sequences around its tokens and a reset at the end.
  std::string Line(std::string_view line, const CodePalette& palette);

 private:
  enum class state { kCode, kBlockComment, kString };
  // SGR parameters of the palette's token styles, computed for the first
  // palette seen (one block, one palette).
  struct sgrs {
    std::string text, comment, keyword, type, name, str, num, op;
  };
  const sgrs& styles(const CodePalette& palette);
  // The scan of one line (highlight.cpp); it moves state_ and closer_.
  struct lineScan;

  const language& lang_;
  const CodePalette* palette_ = nullptr;
  sgrs sgrs_;
  state state_ = state::kCode;
  std::string closer_;  // what ends the open block comment or string
};

// The SGR parameters of a style ("1;38;5;111"); empty for the default look.
std::string sgrParams(const TextStyle& style);

}  // namespace nimbrel::console
