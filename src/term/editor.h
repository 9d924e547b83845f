#pragma once
// editor is one prompt being typed: the text and cursor, the editing keys,
// Tab completion, the drawing of the text (plain or inside a rounded frame)
// and the full-screen redraw after a resize. A LineReader makes a fresh one
// for every ReadLine on a terminal. It does not switch the terminal's mode;
// its caller does.
//
// Widths are display columns: a wide character (CJK, most emoji) takes two, a
// combining mark none, so the frame stays aligned whatever the text holds.

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "term/key_reader.h"
#include "term/terminal.h"

namespace nimbrel::term {

// "ESC[" style "m" text "ESC[0m", or text unchanged when style is empty.
std::string styled(std::string_view style, std::string_view text);

// Where the buffer's characters go on screen: rows of characters, each row's
// width in columns, and the cursor's row and column.
struct Layout {
  std::vector<std::u32string> rows;
  std::vector<int> widths;
  int cursorRow = 0;
  int cursorCol = 0;
};

class editor {
 public:
  // What a key did: keep editing, or the session is over (the text is the
  // answer), or it ended with end of input (Ctrl+D on an empty prompt).
  enum class Outcome { kContinue, kSubmit, kEndOfInput };

  editor(ByteReader& in, std::ostream& out, std::string_view prompt);

  // Draws, reads and handles keys until the session ends. The text has line
  // breaks as line feeds and is not trimmed; end of input on an empty buffer
  // gives EndOfInput(). Starts the resize watcher when header and tty are set
  // and stops it on every way out.
  Result<std::string> run();

  // Acts on one key (the caller holds mu). Redraws as needed.
  Outcome handleKey(Key k);
  // Marks the session done and leaves the editor on screen (endLine).
  void finish();

  // Editing operations.
  void insert(char32_t c);
  void backspace();
  size_t lineStart(size_t i) const;
  size_t lineEnd(size_t i) const;
  void moveVert(int direction);
  // The word around the cursor as [begin, end) indexes into buf.
  std::pair<size_t, size_t> tokenAtCursor() const;
  // Tab.
  void complete();
  // Tab on a word starting with "@": the Markdown file chooser.
  void handleMdToken(std::u32string_view word);

  // Drawing.
  int boxInner() const;
  int contentW() const;
  Layout layout() const;
  void draw(bool fresh);
  void drawBox(bool fresh);
  std::string borderLine(std::string_view left, std::string_view right) const;
  void endLine();

  // Resize handling.
  bool resized(int columns) const;
  void onResize();
  void fullRedraw(int columns);

  std::string text() const;

  keyReader keys;
  std::ostream* out;
  std::u32string prompt;
  int promptW = 0;  // display columns of the prompt
  std::vector<std::string> commands;
  bool box = false;
  std::string frameStyle;
  int width = 80;
  std::u32string buf;
  size_t pos = 0;
  int curRow = 0;
  Terminal* tty = nullptr;      // borrowed; for size queries and resize notices
  Clock* clock = &RealClock();  // borrowed; times the resize debounce
  std::function<void(std::ostream&)> header;
  std::mutex mu;  // guards everything above between run and the resize watcher
  bool done = false;
  std::string mdRoot;  // the LineReader's MdRoot

 private:
  void write(const std::string& s);
};

}  // namespace nimbrel::term
