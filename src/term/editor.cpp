#include "term/editor.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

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

void appendCell(std::string& s, char32_t c) {
  utf8::Append(s, IsControl(c) ? utf8::kReplacement : c);
}

void appendRow(std::string& s, const std::u32string& row) {
  for (const char32_t c : row) appendCell(s, c);
}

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
  for (;;) {
    auto key = keys.readKey();  // blocks, without holding mu
    std::lock_guard lock(mu);
    if (header && tty != nullptr) {
      // A resize whose notice has not arrived (or cannot arrive) is still
      // caught at the next key.
      const int cols = tty->size().Cols;
      if (cols > 0 && resized(cols)) fullRedraw(cols);
    }
    if (!key) {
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

editor::Outcome editor::handleKey(Key k) {
  switch (k.kind) {
    case keyKind::kRune:
      insert(k.rune);
      break;
    case keyKind::kEnter:
      return Outcome::kSubmit;
    case keyKind::kNewline:
      insert(U'\n');
      break;
    case keyKind::kBackspace:
      backspace();
      break;
    case keyKind::kLeft:
      if (pos > 0) --pos;
      break;
    case keyKind::kRight:
      if (pos < buf.size()) ++pos;
      break;
    case keyKind::kUp:
      moveVert(-1);
      break;
    case keyKind::kDown:
      moveVert(+1);
      break;
    case keyKind::kHome:
      pos = lineStart(pos);
      break;
    case keyKind::kEnd:
      pos = lineEnd(pos);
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

void editor::backspace() {
  if (pos == 0) return;
  buf.erase(buf.begin() + static_cast<std::ptrdiff_t>(pos) - 1);
  --pos;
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

void editor::moveVert(int direction) {
  const size_t start = lineStart(pos);
  const size_t column = pos - start;
  if (direction > 0) {
    const size_t end = lineEnd(pos);
    if (end == buf.size()) return;  // on the last line
    const size_t next = end + 1;
    pos = std::min(next + column, lineEnd(next));
  } else {
    if (start == 0) return;  // on the first line
    const size_t prevEnd = start - 1;
    const size_t prevStart = lineStart(prevEnd);
    pos = std::min(prevStart + column, prevEnd);
  }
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
  write(fmt::format("{} {}{}\r\n", box ? "\r\n\r\n" : "\r\n", esc::Sgr("2", joined),
                    esc::kEraseLine));
  // The list stays on screen; the editor starts again below it.
  curRow = 0;
  draw(true);
}

// ---- Drawing ----

int editor::boxInner() const { return std::max(width - 4, 1); }

int editor::contentW() const {
  const int w = (box ? boxInner() : width - 1) - promptW;
  return w <= 0 ? 1 : w;
}

Layout editor::layout() const {
  Layout l;
  const int cw = contentW();
  l.rows.reserve(buf.size() / static_cast<size_t>(cw) + 2);
  std::u32string row;
  int cell = 0;
  const auto closeRow = [&] {
    l.rows.push_back(std::move(row));
    l.widths.push_back(cell);
    row.clear();
    cell = 0;
  };
  for (size_t i = 0;; ++i) {
    if (i == pos) {
      l.cursorRow = static_cast<int>(l.rows.size());
      l.cursorCol = cell;
    }
    if (i >= buf.size()) break;
    const char32_t c = buf[i];
    if (c == U'\n') {
      closeRow();
      continue;
    }
    // A row breaks only when a further character does not fit, so a cursor
    // right after the last character of a full row stays on that row. A
    // character wider than a whole row still goes on a row of its own.
    const int w = cellWidth(c);
    if (cell > 0 && cell + w > cw) closeRow();
    row += c;
    cell += w;
  }
  closeRow();
  return l;
}

void editor::draw(bool fresh) {
  if (box) {
    drawBox(fresh);
    return;
  }
  const Layout l = layout();
  std::string s;
  s.reserve(buf.size() * 2 + l.rows.size() * (static_cast<size_t>(promptW) + 2) + 32);
  if (!fresh && curRow > 0) s += esc::CursorUp(curRow);
  s += esc::kCarriageReturn;
  s += esc::kEraseBelow;
  const std::string lead(static_cast<size_t>(promptW), ' ');
  for (size_t r = 0; r < l.rows.size(); ++r) {
    if (r == 0) {
      appendRow(s, prompt);
    } else {
      s += "\r\n";
      s += lead;
    }
    appendRow(s, l.rows[r]);
  }
  const int up = static_cast<int>(l.rows.size()) - l.cursorRow - 1;
  if (up > 0) s += esc::CursorUp(up);
  s += '\r';
  const int column = l.cursorCol + promptW;
  if (column > 0) s += esc::CursorForward(column);
  write(s);
  curRow = l.cursorRow;
}

void editor::drawBox(bool fresh) {
  const Layout l = layout();
  const std::string side = styled(frameStyle, "│");
  const int inner = boxInner();
  std::string s;
  s.reserve(l.rows.size() * (static_cast<size_t>(width) * 2 + side.size() * 2) + buf.size() * 2 +
            static_cast<size_t>(width) * 8);
  if (!fresh) s += esc::CursorUp(curRow + 1);
  s += esc::kCarriageReturn;
  s += esc::kEraseBelow;
  s += borderLine("╭", "╮");
  const std::string lead(static_cast<size_t>(promptW), ' ');
  for (size_t r = 0; r < l.rows.size(); ++r) {
    s += "\r\n";
    s += side;
    s += ' ';
    if (r == 0) {
      appendRow(s, prompt);
    } else {
      s += lead;
    }
    appendRow(s, l.rows[r]);
    const int fill = inner - promptW - l.widths[r];
    if (fill > 0) s.append(static_cast<size_t>(fill), ' ');
    s += ' ';
    s += side;
  }
  s += "\r\n";
  s += borderLine("╰", "╯");
  const int up = static_cast<int>(l.rows.size()) - l.cursorRow;
  if (up > 0) s += esc::CursorUp(up);
  s += '\r';
  const int column = l.cursorCol + promptW + 2;
  if (column > 0) s += esc::CursorForward(column);
  write(s);
  curRow = l.cursorRow;
}

std::string editor::borderLine(std::string_view left, std::string_view right) const {
  std::string line(left);
  for (int i = 0; i < width - 2; ++i) line += "─";
  line += right;
  return styled(frameStyle, line);
}

void editor::endLine() {
  if (box && buf.empty()) {
    // An empty or cancelled prompt leaves no empty frame behind: the cursor
    // goes back to where the frame began.
    write(esc::CursorUp(curRow + 1) + std::string(esc::kCarriageReturn) +
          std::string(esc::kEraseBelow));
    return;
  }
  pos = buf.size();
  draw(false);
  // Past the bottom frame line (or the last row) to a fresh line; the
  // finished editor stays on screen.
  write(box ? "\r\n\r\n" : "\r\n");
}

// ---- Resize ----

bool editor::resized(int columns) const { return columns - width > 2 || width - columns > 2; }

void editor::onResize() {
  std::lock_guard lock(mu);
  if (done) return;
  const int cols = tty->size().Cols;
  if (cols > 0 && resized(cols)) fullRedraw(cols);
}

void editor::fullRedraw(int columns) {
  width = columns;
  write(std::string(esc::kCursorHome) + std::string(esc::kEraseScreen));
  if (header) {
    crlfStream w(*out);
    header(w);
    w.flush();
  }
  curRow = 0;
  draw(true);
}

}  // namespace nimbrel::term
