#pragma once
// menu is one arrow-key selection drawn below the cursor: a question line,
// the numbered options with a marker on the highlighted one, and a dim help
// line. It erases itself when done and leaves a one-line summary of the
// answer. Every line is cut with "…" to the width at the time of the draw,
// so a long question (an approval with a whole file in its arguments) takes
// one row, and the erase climbs exactly over what was drawn. selectPlain is the numbered-list
// fallback for input that is not a terminal. Neither switches the terminal's mode; LineReader does.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "term/buffered_reader.h"
#include "term/key_reader.h"
#include "term/line_reader.h"

namespace nimbrel::term {

class menu {
 public:
  // Writes offset line breaks, draws, and handles keys until Enter (the
  // highlighted index), a cancel (ErrSelectCancelled) or a read error (that
  // error); the menu is erased on every way out.
  Result<int> run(int offset);
  // Draws the whole menu in one write; leaves the cursor below the help line.
  void drawMenu();
  // Moves up to the question line and clears to the end of the screen.
  void erase();
  // The answer line: the question and the chosen label (or option).
  void summary();

  keyReader keys;
  std::ostream* out = nullptr;
  std::string question;
  std::vector<std::string> options;
  std::optional<std::vector<std::string>> labels;
  SelectStyle style;
  int selected = 0;
  // The terminal's full width in columns; 0 when unknown (lines are then
  // drawn whole, one row each).
  int termCols = 0;
  // Reads the terminal's full width at every draw and erase, so a window
  // resized while the menu is open gets lines that fit it; empty: termCols.
  std::function<int()> cols;

 private:
  int width() const;
  // Rows the drawn menu takes on screen at the current width: each line
  // drawn fitted to the width of its draw, rewrapped by the terminal if the
  // window has narrowed since.
  int drawnRows() const;
  void write(const std::string& s);
  // The display width of every line of the last draw.
  std::vector<int> drawn_;
};

// The numbered-list form of a selection: prints the question and the
// numbered options, reads one line, and takes its first character as the
// choice. Errors: the read error when the input ended with nothing typed,
// "select: empty input", "select: unrecognized choice %q".
Result<int> selectPlain(BufferedReader& in, std::ostream& out, const std::string& question,
                        const std::vector<std::string>& options, const SelectStyle& style);

}  // namespace nimbrel::term
