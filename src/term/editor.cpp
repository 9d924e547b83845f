#include "term/editor.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/escapes.h"
#include "base/strings.h"
#include "base/text_filter.h"
#include "base/utf8.h"
#include "term/crlf_writer.h"

namespace nimbrel::term {

namespace {

using namespace std::chrono_literals;

// Quiet time after the last window-size change before the screen is redrawn:
// dragging a window edge sends a burst of changes, and one redraw is enough.
constexpr auto kResizeDebounce = 100ms;

// Control characters (C0, DEL, C1) must not reach the terminal from the
// buffer: typed text cannot hold them, but a file name put in by the "@"
// chooser can. They are drawn as U+FFFD, one column wide, the way every
// one-line field shows them (OneLineField).
int cellWidth(char32_t c) { return IsControl(c) ? 1 : utf8::CharWidth(c); }

constexpr int kTabStop = 8;

// A tab reaches the next tab stop of the row's text, but never past the row.
int tabWidth(int cell, int rowWidth) {
  return std::max(1, std::min(kTabStop - cell % kTabStop, rowWidth - cell));
}

int widthAt(char32_t c, int cell, int rowWidth) {
  return c == U'\t' ? tabWidth(cell, rowWidth) : cellWidth(c);
}

void appendCell(std::string& s, char32_t c) {
  utf8::Append(s, IsControl(c) ? utf8::kReplacement : c);
}

// A row of text as drawn: tabs as spaces, control characters as U+FFFD.
void appendRow(std::string& s, const std::u32string& row, int rowWidth) {
  int cell = 0;
  for (const char32_t c : row) {
    if (c == U'\t') {
      const int w = tabWidth(cell, rowWidth);
      s.append(static_cast<size_t>(w), ' ');
      cell += w;
      continue;
    }
    appendCell(s, c);
    cell += cellWidth(c);
  }
}

void appendRow(std::string& s, const std::u32string& row) {
  for (const char32_t c : row) appendCell(s, c);
}

std::string cursorDown(int n) { return fmt::format("\x1b[{}B", n); }

// Letters and digits (any script) make words for Alt+B/F/D and
// Alt+Backspace; Ctrl+W goes by spaces instead, as in a shell.
bool isWordChar(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0 || c == U'_';
  return !IsControl(c) && c != 0x3000;  // U+3000 is the ideographic space
}

bool isSpace(char32_t c) { return c == U' ' || c == U'\n' || c == U'\t'; }

std::u32string decodeAll(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    out += utf8::Decode(s, i, &len);
    i += len;
  }
  return out;
}

std::string encodeAll(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) utf8::Append(out, c);
  return out;
}

// Runs on the resize watcher thread; shares nothing with the editing thread
// but the editor, which onResize reaches only under its mutex. The debounce
// is a deadline on the clock, so it waits for the notice and the quiet time
// in one call.
void watchLoop(editor& ed, ResizeSignal& sig, Clock& clock) {
  std::optional<Clock::TimePoint> deadline;
  for (;;) {
    switch (sig.Wait(clock, deadline)) {
      case ResizeSignal::Wake::kStopped:
        return;
      case ResizeSignal::Wake::kResize:
        deadline = clock.Now() + kResizeDebounce;
        break;
      case ResizeSignal::Wake::kTimeout:
        deadline.reset();
        ed.onResize();
        break;
    }
  }
}

}  // namespace

std::string styled(std::string_view style, std::string_view text) {
  if (style.empty()) return std::string(text);
  return esc::Sgr(style, text);
}

editor::editor(ByteReader& in, std::ostream& o, std::string_view p)
    : keys{&in}, out(&o), prompt(decodeAll(p)) {
  for (const char32_t c : prompt) promptW += cellWidth(c);
  setPrompt(prompt);
}

std::string editor::text() const { return encodeAll(buf); }

void editor::write(const std::string& s) {
  // Write errors are ignored: there is nobody to tell on a broken terminal.
  out->write(s.data(), static_cast<std::streamsize>(s.size()));
  out->flush();
}

// ---- The editing loop ----

Result<std::string> editor::run() {
  std::unique_ptr<ResizeSignal> sig;
  std::thread watcher;
  if (header && tty != nullptr) {
    sig = tty->watchResize();
    if (sig) watcher = std::thread(watchLoop, std::ref(*this), std::ref(*sig), std::ref(*clock));
  }
  // Stops the watcher on every way out, after mu is released.
  struct stopper {
    ResizeSignal* sig;
    std::thread& t;
    ~stopper() {
      if (sig) sig->Stop();
      if (t.joinable()) t.join();
    }
  } stopWatcher{sig.get(), watcher};

  {
    std::lock_guard lock(mu);
    draw(true);
  }
  if (onShown) std::exchange(onShown, nullptr)();
  for (;;) {
    auto key = keys.readKey();  // blocks, without holding mu
    std::lock_guard lock(mu);
    if (header && tty != nullptr) {
      // A resize whose notice has not arrived (or cannot arrive) is still
      // caught at the next key.
      const Size sz = tty->size();
      if (sz.Cols > 0 && (resized(sz.Cols) || sz.Rows != height)) {
        height = sz.Rows;
        fullRedraw(sz.Cols);
      }
    }
    if (!key) {
      if (searching) endSearch(true);
      finish();
      if (buf.empty()) return Fail(EndOfInput());
      return text();
    }
    switch (handleKey(*key)) {
      case Outcome::kContinue:
        break;
      case Outcome::kSubmit:
        finish();
        return text();
      case Outcome::kEndOfInput:
        finish();
        return Fail(EndOfInput());
    }
  }
}

editor::Outcome editor::handleKey(const Key& k) {
  if (searching) return handleSearchKey(k);
  switch (k.kind) {
    case keyKind::kRune:
      insert(k.rune);
      break;
    case keyKind::kPaste:
      // Pasted text is only text: it never submits, completes or opens the
      // chooser, whatever it holds.
      insertText(k.text);
      break;
    case keyKind::kEnter:
      return Outcome::kSubmit;
    case keyKind::kNewline:
      insert(U'\n');
      break;
    case keyKind::kBackspace:
      backspace();
      break;
    case keyKind::kDelete:
      deleteForward();
      break;
    case keyKind::kLeft:
      pos = prevBoundary(pos);
      break;
    case keyKind::kRight:
      pos = nextBoundary(pos);
      break;
    case keyKind::kWordLeft:
      pos = wordLeft(pos);
      break;
    case keyKind::kWordRight:
      pos = wordRight(pos);
      break;
    case keyKind::kUp:
      if (!moveVert(-1)) recall(-1);
      break;
    case keyKind::kDown:
      if (!moveVert(+1)) recall(+1);
      break;
    case keyKind::kHome:
      pos = lineStart(pos);
      break;
    case keyKind::kEnd:
      pos = lineEnd(pos);
      break;
    case keyKind::kKillLineStart:
      kill(lineStart(pos), pos);
      break;
    case keyKind::kKillLineEnd:
      // At the end of a line the line break goes, joining the next line.
      kill(pos, pos == lineEnd(pos) && pos < buf.size() ? pos + 1 : lineEnd(pos));
      break;
    case keyKind::kKillWordBack: {
      size_t b = pos;
      while (b > 0 && isSpace(buf[b - 1])) --b;
      while (b > 0 && !isSpace(buf[b - 1])) --b;
      kill(b, pos);
      break;
    }
    case keyKind::kKillWordForward:
      kill(pos, wordRight(pos));
      break;
    case keyKind::kYank:
      insertText(killed);
      break;
    case keyKind::kClearScreen:
      fullRedraw(width);
      return Outcome::kContinue;
    case keyKind::kSuspend:
      suspendSelf();
      return Outcome::kContinue;
    case keyKind::kSearch:
      startSearch();
      break;
    case keyKind::kTab:
      complete();  // draws for itself
      return Outcome::kContinue;
    case keyKind::kInterrupt:
      // Ctrl+C clears the prompt and submits nothing.
      buf.clear();
      pos = 0;
      return Outcome::kSubmit;
    case keyKind::kEOF:
      if (buf.empty()) return Outcome::kEndOfInput;
      break;  // with text present Ctrl+D does nothing
    case keyKind::kEscape:
    case keyKind::kCancel:
    case keyKind::kIgnore:
      return Outcome::kContinue;
  }
  draw(false);
  return Outcome::kContinue;
}

void editor::finish() {
  done = true;
  endLine();
}

// ---- Editing operations ----

void editor::insert(char32_t c) {
  buf.insert(buf.begin() + static_cast<std::ptrdiff_t>(pos), c);
  ++pos;
}

void editor::insertText(std::u32string_view t) {
  buf.insert(pos, t);
  pos += t.size();
}

void editor::backspace() {
  const size_t b = prevBoundary(pos);
  buf.erase(b, pos - b);
  pos = b;
}

void editor::deleteForward() {
  const size_t e = nextBoundary(pos);
  buf.erase(pos, e - pos);
}

size_t editor::lineStart(size_t i) const {
  i = std::min(i, buf.size());
  while (i > 0 && buf[i - 1] != U'\n') --i;
  return i;
}

size_t editor::lineEnd(size_t i) const {
  const size_t nl = buf.find(U'\n', std::min(i, buf.size()));
  return nl == std::u32string::npos ? buf.size() : nl;
}

size_t editor::nextBoundary(size_t i) const {
  if (i >= buf.size()) return buf.size();
  utf8proc_int32_t state = 0;
  size_t j = i + 1;
  while (j < buf.size() &&
         !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(buf[j - 1]),
                                           static_cast<utf8proc_int32_t>(buf[j]), &state)) {
    ++j;
  }
  return j;
}

size_t editor::prevBoundary(size_t i) const {
  i = std::min(i, buf.size());
  if (i == 0) return 0;
  // Back to a place that is surely a boundary (between two ASCII
  // characters other than CR LF, or a line start), then forward by clusters:
  // the rules (regional indicator pairs above all) need the run from a start.
  size_t from = i - 1;
  while (from > 0) {
    const char32_t a = buf[from - 1];
    const char32_t b = buf[from];
    if (a == U'\n' || (a < 0x80 && b < 0x80 && !(a == U'\r' && b == U'\n'))) break;
    --from;
  }
  size_t last = from;
  for (size_t j = from; j < i;) {
    last = j;
    j = nextBoundary(j);
  }
  return last;
}

size_t editor::wordLeft(size_t i) const {
  i = std::min(i, buf.size());
  while (i > 0 && !isWordChar(buf[i - 1])) --i;
  while (i > 0 && isWordChar(buf[i - 1])) --i;
  return i;
}

size_t editor::wordRight(size_t i) const {
  while (i < buf.size() && !isWordChar(buf[i])) ++i;
  while (i < buf.size() && isWordChar(buf[i])) ++i;
  return i;
}

void editor::kill(size_t begin, size_t end) {
  if (end <= begin) return;
  killed = buf.substr(begin, end - begin);
  buf.erase(begin, end - begin);
  pos = begin;
}

bool editor::moveVert(int direction) {
  const Layout l = layout();
  const int row = l.cursorRow + direction;
  if (row < 0 || row >= static_cast<int>(l.rows.size())) return false;
  // The character at the cursor's column on that row, or the row's end; the
  // cursor stays on a cluster boundary.
  const size_t r = static_cast<size_t>(row);
  const size_t rowEnd = l.starts[r] + l.rows[r].size();
  const int cw = contentW();
  size_t i = l.starts[r];
  int cell = 0;
  while (i < rowEnd) {
    const size_t next = std::min(nextBoundary(i), rowEnd);
    int w = 0;
    for (size_t j = i; j < next; ++j) w += widthAt(buf[j], cell + w, cw);
    if (cell + w > l.cursorCol) break;
    cell += w;
    i = next;
  }
  pos = i;
  return true;
}

void editor::recall(int direction) {
  if (history.empty()) return;
  if (histIdx > history.size()) histIdx = history.size();
  if (direction < 0) {
    if (histIdx == 0) return;
    if (histIdx == history.size()) draft = buf;
    --histIdx;
  } else {
    if (histIdx >= history.size()) return;
    ++histIdx;
  }
  buf = histIdx == history.size() ? draft : decodeAll(history[histIdx]);
  pos = buf.size();
}

std::pair<size_t, size_t> editor::tokenAtCursor() const {
  const auto isBreak = [](char32_t c) { return c == U' ' || c == U'\n'; };
  size_t begin = std::min(pos, buf.size());
  while (begin > 0 && !isBreak(buf[begin - 1])) --begin;
  size_t end = std::min(pos, buf.size());
  while (end < buf.size() && !isBreak(buf[end])) ++end;
  return {begin, end};
}

void editor::complete() {
  const auto [begin, end] = tokenAtCursor();
  if (begin == end) return;
  const std::u32string word = buf.substr(begin, end - begin);
  if (word[0] == U'@') {
    handleMdToken(word);
    return;
  }
  if (word[0] != U'/') return;
  const std::string prefix = encodeAll(word);
  std::vector<std::string> matches;
  for (const std::string& c : commands) {
    if (HasPrefix(c, prefix)) matches.push_back(c);
  }
  if (matches.empty()) return;
  if (matches.size() == 1) {
    // The command replaces the word and everything after it.
    buf.resize(begin);
    buf += decodeAll(matches[0]);
    pos = buf.size();
    draw(false);
    return;
  }
  pos = buf.size();
  draw(false);
  std::string joined;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) joined += "  ";
    joined += matches[i];
  }
  moveBelow();
  write(fmt::format(" {}{}\r\n", esc::Sgr("2", joined), esc::kEraseLine));
  // The list stays on screen; the editor starts again below it.
  draw(true);
}

// ---- History search ----

void editor::startSearch() {
  searching = true;
  searchQuery.clear();
  searchSaved = buf;
  searchSavedPos = pos;
  match = history.size();
  setPrompt(U"search: ");
}

void editor::endSearch(bool keep) {
  searching = false;
  if (!keep) {
    buf = searchSaved;
    pos = searchSavedPos;
  }
  setPrompt(prompt);
}

size_t editor::findOlder(size_t before) const {
  const std::string q = encodeAll(searchQuery);
  for (size_t i = std::min(before, history.size()); i > 0; --i) {
    if (history[i - 1].find(q) != std::string::npos) return i - 1;
  }
  return history.size();
}

editor::Outcome editor::handleSearchKey(const Key& k) {
  const auto showMatch = [&](size_t found) {
    if (found < history.size()) {
      match = found;
      buf = decodeAll(history[found]);
      pos = buf.size();
    } else if (searchQuery.empty()) {
      buf = searchSaved;
      pos = searchSavedPos;
    }
    // With no match the last one stays, as in a shell; the prompt says so.
    const bool failing = !searchQuery.empty() && found >= history.size();
    setPrompt((failing ? U"search (no match): " : U"search: ") + searchQuery + U" › ");
  };
  switch (k.kind) {
    case keyKind::kRune:
      searchQuery += k.rune;
      showMatch(findOlder(history.size()));
      break;
    case keyKind::kPaste: {
      // A pasted searchQuery keeps to one line.
      for (const char32_t c : k.text) searchQuery += c == U'\n' || c == U'\t' ? U' ' : c;
      showMatch(findOlder(history.size()));
      break;
    }
    case keyKind::kBackspace:
      if (!searchQuery.empty()) searchQuery.pop_back();
      showMatch(findOlder(history.size()));
      break;
    case keyKind::kSearch:
      // The next older match.
      if (!searchQuery.empty()) showMatch(findOlder(match));
      break;
    case keyKind::kEscape:
    case keyKind::kCancel:
      endSearch(false);
      break;
    case keyKind::kEnter:
    case keyKind::kNewline:
      // The match goes into the editor to be edited or sent.
      endSearch(true);
      break;
    case keyKind::kIgnore:
      return Outcome::kContinue;
    default:
      // Any other key takes the match and then does what it does.
      endSearch(true);
      return handleKey(k);
  }
  draw(false);
  return Outcome::kContinue;
}

// ---- Drawing ----

void editor::setPrompt(std::u32string_view p) {
  shownPrompt = p;
  shownPromptW = 0;
  for (const char32_t c : shownPrompt) shownPromptW += cellWidth(c);
}

int editor::boxInner() const { return std::max(width - 4, 1); }

int editor::contentW() const {
  const int w = (box ? boxInner() : width - 1) - shownPromptW;
  return w <= 0 ? 1 : w;
}

Layout editor::layout() const {
  Layout l;
  const int cw = contentW();
  l.rows.reserve(buf.size() / static_cast<size_t>(cw) + 2);
  std::u32string row;
  int cell = 0;
  size_t start = 0;
  const auto closeRow = [&](size_t next) {
    l.rows.push_back(std::move(row));
    l.widths.push_back(cell);
    l.starts.push_back(start);
    row.clear();
    cell = 0;
    start = next;
  };
  for (size_t i = 0;; ++i) {
    if (i == pos) {
      l.cursorRow = static_cast<int>(l.rows.size());
      l.cursorCol = cell;
    }
    if (i >= buf.size()) break;
    const char32_t c = buf[i];
    if (c == U'\n') {
      closeRow(i + 1);
      continue;
    }
    // A row breaks only when a further character does not fit, so a cursor
    // right after the last character of a full row stays on that row. A
    // character wider than a whole row still goes on a row of its own.
    int w = widthAt(c, cell, cw);
    if (cell > 0 && cell + w > cw) {
      closeRow(i);
      w = widthAt(c, cell, cw);
    }
    row += c;
    cell += w;
  }
  closeRow(buf.size());
  return l;
}

int editor::visibleRows(int total) const {
  if (height <= 0) return total;
  // Two rows stay free above the box, and the frame takes two of its own.
  const int room = std::max(height - 2 - (box ? 2 : 0), 1);
  return std::min(total, room);
}

void editor::draw(bool fresh) {
  const Layout l = layout();
  const int total = static_cast<int>(l.rows.size());
  const int vis = visibleRows(total);
  // The viewport follows the cursor and never shows rows past the text.
  if (l.cursorRow < viewTop) viewTop = l.cursorRow;
  if (l.cursorRow >= viewTop + vis) viewTop = l.cursorRow - vis + 1;
  viewTop = std::clamp(viewTop, 0, total - vis);

  // The rows the box should show, top to bottom.
  std::vector<std::string> want;
  want.reserve(static_cast<size_t>(vis) + 2);
  const std::string side = box ? styled(frameStyle, "│") : std::string();
  const int inner = boxInner();
  const int cw = contentW();
  const std::string lead(static_cast<size_t>(shownPromptW), ' ');
  if (box) want.push_back(borderLine("╭", "╮"));
  for (int r = viewTop; r < viewTop + vis; ++r) {
    std::string row;
    if (box) {
      row += side;
      row += ' ';
    }
    if (r == 0) {
      appendRow(row, shownPrompt);
    } else {
      row += lead;
    }
    appendRow(row, l.rows[static_cast<size_t>(r)], cw);
    if (box) {
      const int fill = inner - shownPromptW - l.widths[static_cast<size_t>(r)];
      if (fill > 0) row.append(static_cast<size_t>(fill), ' ');
      row += ' ';
      row += side;
    }
    want.push_back(std::move(row));
  }
  if (box) want.push_back(borderLine("╰", "╯"));

  std::string s;
  bool atLineStart = false;  // the terminal's cursor is in column 0 already
  if (fresh) {
    // From the cursor's line down, nothing of ours is on screen yet.
    shown.clear();
    cursorScreenRow = 0;
    s += esc::kCarriageReturn;
    s += esc::kEraseBelow;
    atLineStart = true;
  }
  // Only the rows that differ from what is on screen are written.
  const auto moveTo = [&](int row) {
    if (row < cursorScreenRow) {
      s += esc::CursorUp(cursorScreenRow - row);
      atLineStart = false;
    } else if (row > cursorScreenRow) {
      // Rows the box has had exist on screen; new ones are made with line
      // breaks, which scroll the screen when the box reaches the bottom.
      const int existing = std::max(static_cast<int>(shown.size()), cursorScreenRow + 1);
      const int down = std::min(row, existing - 1) - cursorScreenRow;
      if (down > 0) {
        s += cursorDown(down);
        atLineStart = false;
      }
      for (int r = existing; r <= row; ++r) {
        s += "\r\n";
        atLineStart = true;
      }
    }
    if (!atLineStart) s += '\r';
    atLineStart = true;
    cursorScreenRow = row;
  };
  const size_t oldSize = shown.size();
  for (size_t r = 0; r < want.size(); ++r) {
    if (r < oldSize && shown[r] == want[r]) continue;
    moveTo(static_cast<int>(r));
    s += want[r];
    // Rows drawn on a cleared screen need no erasing.
    if (!fresh) s += esc::kEraseLine;
    atLineStart = false;
    if (r >= shown.size()) shown.resize(r + 1);
    shown[r] = want[r];
  }
  if (oldSize > want.size()) {
    // The box got shorter: what was below its new bottom goes.
    moveTo(static_cast<int>(want.size()));
    s += esc::kEraseBelow;
    shown.resize(want.size());
  }
  moveTo((box ? 1 : 0) + l.cursorRow - viewTop);
  const int column = l.cursorCol + shownPromptW + (box ? 2 : 0);
  if (column > 0) s += esc::CursorForward(column);
  if (!s.empty()) write(s);
}

std::string editor::borderLine(std::string_view left, std::string_view right) const {
  std::string line(left);
  for (int i = 0; i < width - 2; ++i) line += "─";
  line += right;
  return styled(frameStyle, line);
}

void editor::moveBelow() {
  const int last = static_cast<int>(shown.size()) - 1;
  std::string s;
  if (last > cursorScreenRow) s += cursorDown(last - cursorScreenRow);
  s += "\r\n";
  write(s);
  shown.clear();
  cursorScreenRow = 0;
}

void editor::endLine() {
  if (box && buf.empty()) {
    // An empty or cancelled prompt leaves no empty frame behind: the cursor
    // goes back to where the frame began.
    std::string s = cursorScreenRow > 0 ? esc::CursorUp(cursorScreenRow) : std::string();
    s += esc::kCarriageReturn;
    s += esc::kEraseBelow;
    write(s);
    shown.clear();
    cursorScreenRow = 0;
    return;
  }
  pos = buf.size();
  draw(false);
  // Past the bottom frame line (or the last row) to a fresh line; the
  // finished editor stays on screen.
  moveBelow();
}

void editor::suspendSelf() {
  if (!suspend) return;
  moveBelow();
  suspend();
  // The shell wrote over the screen meanwhile; the box starts again below.
  draw(true);
}

// ---- Resize ----

bool editor::resized(int columns) const { return columns - width > 2 || width - columns > 2; }

void editor::onResize() {
  std::lock_guard lock(mu);
  if (done) return;
  const Size sz = tty->size();
  if (sz.Cols > 0 && (resized(sz.Cols) || sz.Rows != height)) {
    height = sz.Rows;
    fullRedraw(sz.Cols);
  }
}

void editor::fullRedraw(int columns) {
  width = columns;
  write(std::string(esc::kCursorHome) + std::string(esc::kEraseScreen));
  if (header) {
    crlfStream w(*out);
    header(w);
    w.flush();
  }
  draw(true);
}

}  // namespace nimbrel::term
