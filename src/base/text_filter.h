#pragma once
// The one filter for text that comes from outside (model answers and
// reasoning, tool results and arguments, error texts, file and model names,
// web pages). Printed raw, such text could move the cursor, rewrite the
// screen, set the clipboard (OSC 52) or retitle the window. Each kind of place
// such text goes has one policy, so the same character shows the same way in
// the same kind of place:
//
// - Running text on the console (answers, reasoning, tool output, error
//   texts): Neutralize / OutputFilter. Line feeds, tabs and SGR colour
//   sequences (ESC [ digits/;/: m) stay; every other control character shows
//   in caret form, so the reader sees that something was there: ESC as ^[,
//   BEL as ^G, DEL as ^?, a C1 control such as U+009B as ^[ followed by its
//   7-bit letter. A carriage return directly before a line feed or at the
//   very end is dropped (CRLF text prints as plain lines); any other one
//   shows as ^M, since it could overwrite what came before it.
// - One-line fields that are measured and padded (menus, pickers, choosers,
//   the banner, model names, addresses): OneLineField. Every control
//   character, line feeds and tabs included, becomes U+FFFD, one column
//   wide, so a field can neither move the cursor nor break a box or a column
//   apart; a caret form would take two columns and look like real text.
// - Text handed to the model from the web (search results): StripControls.
//   Controls other than tab and line feed are dropped: the model gains
//   nothing from them, a caret form would read as content, and the text is
//   neutralized again wherever it is shown.
//
// In every policy invalid UTF-8 becomes U+FFFD. Colours the program adds
// itself never pass through here.

#include <string>
#include <string_view>

namespace nimbrel {

// True for the C0 controls, DEL and the C1 controls.
bool IsControl(char32_t c);

// A one-line field: every control character and invalid byte becomes U+FFFD.
std::string OneLineField(std::string_view text);

// Text for the model: controls other than tab and line feed are dropped.
std::string StripControls(std::string_view text);

// Neutralize filters one complete text of running console output.
std::string Neutralize(std::string_view text);
// NeutralizeTo appends the filtered text to out.
void NeutralizeTo(std::string& out, std::string_view text);

// OutputFilter filters text that arrives in pieces, such as streamed answer
// fragments: a sequence or character split across pieces is held back until
// the next piece decides it, so every chunking gives the same output as
// Neutralize of the whole text.
class OutputFilter {
 public:
  // Returns what can be printed now; at most a few bytes stay held back.
  std::string Feed(std::string_view chunk);
  // Returns the held-back bytes, filtered as the end of the text, and resets.
  std::string Flush();

 private:
  std::string pending_;
};

}  // namespace nimbrel
