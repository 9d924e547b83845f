#pragma once
// The output filter makes text that comes from outside (model answers and
// reasoning, tool results and arguments, error texts, file names) safe to put
// on a terminal. Printed raw, such text could move the cursor, rewrite the
// screen, set the clipboard (OSC 52) or retitle the window. The filter keeps
// line feeds, tabs and SGR colour sequences (ESC [ digits/;/: m) and shows
// every other control character in caret form: ESC as ^[, BEL as ^G, DEL as
// ^?, a C1 control such as U+009B as ^[ followed by its 7-bit letter. A
// carriage return directly before a line feed or at the very end is dropped
// (CRLF text prints as plain lines); any other one shows as ^M, since it could
// overwrite what came before it. Invalid UTF-8 becomes U+FFFD.
// Colours the program adds itself never pass through here.

#include <string>
#include <string_view>

namespace nimbrel::console {

// Neutralize filters one complete text.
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

}  // namespace nimbrel::console
