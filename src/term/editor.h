#pragma once
// editor is one prompt being typed: the text and cursor, the editing keys
// (readline's kills, word moves and yank, grapheme-aware moves), recall of
// earlier prompts (Up/Down at the edges, Ctrl+R search), Tab completion,
// pasted text, and the drawing of the text (plain or inside a rounded frame)
// with the full-screen redraw after a resize. A LineReader makes a fresh one
// for every ReadLine on a terminal. It does not switch the terminal's mode;
// its caller does (and hands in `suspend` for Ctrl+Z).
//
// Drawing costs what changed: the editor remembers the rows it put on screen
// and rewrites only those that differ. A prompt taller than the screen is
// shown through a viewport that follows the cursor, so the box never reaches
// the scroll-back.
//
// Widths are display columns: a wide character (CJK, most emoji) takes two, a
// combining mark none, a tab up to the next multiple of eight, so the frame
// stays aligned whatever the text holds.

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
// width in columns and the buffer index it starts at, and the cursor's row
// and column.
struct Layout {
  std::vector<std::u32string> rows;
  std::vector<int> widths;
  std::vector<size_t> starts;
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
  Outcome handleKey(const Key& k);
  // Marks the session done and leaves the editor on screen (endLine).
  void finish();

  // Editing operations.
  void insert(char32_t c);
  void insertText(std::u32string_view text);
  void backspace();
  void deleteForward();
  size_t lineStart(size_t i) const;
  size_t lineEnd(size_t i) const;
  // Grapheme cluster boundaries around i: the next one after i (or the end),
  // the previous one before i (or 0).
  size_t nextBoundary(size_t i) const;
  size_t prevBoundary(size_t i) const;
  size_t wordLeft(size_t i) const;
  size_t wordRight(size_t i) const;
  // Removes [begin, end) and keeps it for Ctrl+Y.
  void kill(size_t begin, size_t end);
  // Moves the cursor one screen row up or down inside the text; false when it
  // is already on the first or last row.
  bool moveVert(int direction);
  // Up on the first row, Down on the last: the previous or next prompt.
  void recall(int direction);
  // The word around the cursor as [begin, end) indexes into buf.
  std::pair<size_t, size_t> tokenAtCursor() const;
  // Tab.
  void complete();
  // Tab on a word starting with "@": the Markdown file chooser.
  void handleMdToken(std::u32string_view word);
  // Ctrl+R: the incremental search through the history.
  Outcome handleSearchKey(const Key& k);
  void startSearch();
  void endSearch(bool keep);
  // The newest entry older than `before` (an index into history) containing
  // the query; history.size() when none does.
  size_t findOlder(size_t before) const;

  // Drawing.
  int boxInner() const;
  int contentW() const;
  Layout layout() const;
  // The rows of content shown at once: all of them, or what fits the screen
  // with two rows to spare above the box.
  int visibleRows(int total) const;
  void draw(bool fresh);
  std::string borderLine(std::string_view left, std::string_view right) const;
  // Moves the terminal's cursor below the box, to the start of a new line.
  void moveBelow();
  void endLine();
  // Ctrl+Z: the terminal back to the shell, stopped; redrawn when continued.
  void suspendSelf();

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
  int height = 0;  // the terminal's rows; 0: unknown, no viewport
  std::u32string buf;
  size_t pos = 0;
  std::u32string killed;  // what the last kill removed
  // Earlier prompts, oldest first, and which one is shown: history.size()
  // is the text being written, kept in draft while others are shown.
  std::vector<std::string> history;
  size_t histIdx = static_cast<size_t>(-1);  // set on the first recall
  std::u32string draft;
  // Ctrl+R: the query, the entry matched, and the text to go back to.
  bool searching = false;
  std::u32string searchQuery;
  size_t match = 0;
  std::u32string searchSaved;
  size_t searchSavedPos = 0;
  std::u32string shownPrompt;  // prompt as drawn (the search shows its query there)
  int shownPromptW = 0;
  // What is on screen: the box's rows top to bottom, the first content row
  // shown, and the row the terminal's cursor is on (0: the box's top).
  std::vector<std::string> shown;
  int viewTop = 0;
  int cursorScreenRow = 0;
  Terminal* tty = nullptr;      // borrowed; for size queries and resize notices
  Clock* clock = &RealClock();  // borrowed; times the resize debounce
  std::function<void(std::ostream&)> header;
  std::function<void()> suspend;  // Ctrl+Z; none: the key does nothing
  std::function<void()> onShown;  // called once the first frame is on the screen
  std::mutex mu;                  // guards everything above between run and the resize watcher
  bool done = false;
  std::string mdRoot;  // the LineReader's MdRoot

 private:
  void write(const std::string& s);
  void setPrompt(std::u32string_view p);
};

}  // namespace nimbrel::term
