#include "term/menu.h"

#include <fmt/format.h>

#include "base/escapes.h"
#include "base/strings.h"
#include "base/text_filter.h"
#include "base/utf8.h"
#include "term/editor.h"

namespace nimbrel::term {

namespace {

// Width of the number column: the decimal digits of the largest number the
// list may show; one column when none is given.
int numberWidth(int digits) {
  if (digits <= 0) return 1;
  return static_cast<int>(fmt::formatted_size("{}", digits));
}

std::string numberText(int width, int index, const std::string& option) {
  return fmt::format("{:<{}} {}", index + 1, width, OneLineField(option));
}

}  // namespace

Error ErrSelectCancelled() { return Error("select: cancelled", ErrKind::kSelectCancelled); }

void menu::write(const std::string& s) {
  out->write(s.data(), static_cast<std::streamsize>(s.size()));
  out->flush();
}

Result<int> menu::run(int offset) {
  std::string breaks;
  for (int i = 0; i < offset; ++i) breaks += "\r\n";
  if (!breaks.empty()) write(breaks);
  drawMenu();
  const int n = static_cast<int>(options.size());
  const auto cancel = [&]() -> Result<int> {
    erase();
    return Fail(ErrSelectCancelled());
  };
  for (;;) {
    auto key = keys.readKey();
    if (!key) {
      erase();
      return Fail(std::move(key.error()));
    }
    switch (key->kind) {
      case keyKind::kRune: {
        const char32_t c = key->rune;
        if (c == U'q' || c == U'Q') return cancel();
        // Digits pick among the first nine options; they only move the
        // highlight, Enter confirms.
        if (c >= U'1' && c <= U'9' && static_cast<int>(c - U'0') <= n) {
          selected = static_cast<int>(c - U'1');
          erase();
          drawMenu();
        }
        break;
      }
      case keyKind::kUp:
        selected = (selected - 1 + n) % n;
        erase();
        drawMenu();
        break;
      case keyKind::kDown:
        selected = (selected + 1) % n;
        erase();
        drawMenu();
        break;
      case keyKind::kEnter:
        erase();
        summary();
        return selected;
      case keyKind::kInterrupt:
      case keyKind::kEOF:
      case keyKind::kEscape:
        return cancel();
      default:
        break;  // Tab, Left, Right, Home, End, Backspace, modified Enter, noise
    }
  }
}

int menu::width() const {
  if (cols) {
    if (const int c = cols(); c > 0) return c;
  }
  return termCols;
}

namespace {

constexpr std::string_view kHelpLine = " [↑/↓] navigate  [Enter] select  [q] cancel";

// Rows a line of `width` display columns takes on a terminal of `cols`.
int rowsFor(int width, int cols) {
  if (cols <= 0 || width <= cols) return 1;
  return (width + cols - 1) / cols;
}

// text cut to fit after `used` columns, one column kept free at the right
// edge (where terminals wrap early); whole when the width is unknown.
std::string fitAfter(std::string_view text, int used, int cols) {
  if (cols <= 0) return std::string(text);
  return utf8::FitWidth(text, std::max(1, cols - 1 - used));
}

}  // namespace

void menu::drawMenu() {
  const int numW = numberWidth(style.Digits);
  const int w = width();
  drawn_.clear();
  const std::string q = fitAfter(OneLineField(question), 1, w);
  drawn_.push_back(1 + utf8::Width(q));
  std::string s = "\r " + styled(style.Question, q) + "\r\n";
  for (int i = 0; i < static_cast<int>(options.size()); ++i) {
    const std::string text = fitAfter(numberText(numW, i, options[static_cast<size_t>(i)]), 3, w);
    drawn_.push_back(3 + utf8::Width(text));
    if (i == selected) {
      s += styled(style.Selected, " ❯ " + text);
    } else if (!style.Url.empty() &&
               options[static_cast<size_t>(i)].find("://") != std::string::npos) {
      s += styled(style.Url, "   " + text);
    } else {
      s += styled(style.Option, "   " + text);
    }
    s += "\r\n";
  }
  const std::string help = fitAfter(kHelpLine, 2, w);
  drawn_.push_back(2 + utf8::Width(help));
  s += "  " + esc::Sgr("2", help) + "\r\n";
  write(s);
}

int menu::drawnRows() const {
  const int w = width();
  int rows = 0;
  for (const int drawnWidth : drawn_) rows += rowsFor(drawnWidth, w);
  return rows;
}

// Climbs over every row of the last draw, even if the window narrowed since
// and the terminal rewrapped it, so no stale copy stays and nothing above the
// menu (the diff of an approval) is erased.
void menu::erase() {
  if (drawn_.empty()) return;
  write(esc::CursorUp(drawnRows()) + std::string(esc::kCarriageReturn) +
        std::string(esc::kEraseBelow));
  drawn_.clear();
}

void menu::summary() {
  const size_t i = static_cast<size_t>(selected);
  // A caller that passes fewer labels than options gets the option itself
  // rather than a read past the end.
  const std::string& answer = labels && i < labels->size() ? (*labels)[i] : options[i];
  // One row like the menu's lines: the answer keeps at least half of it.
  const int w = width();
  std::string a = OneLineField(answer);
  std::string q = OneLineField(question);
  if (w > 0) {
    const int room = w - 3;  // two spaces and the free last column
    const int qw = utf8::Width(q);
    if (qw + utf8::Width(a) > room) {
      a = utf8::FitWidth(a, std::max(1, room - std::min(qw, room / 2)));
      q = utf8::FitWidth(q, std::max(1, room - utf8::Width(a)));
    }
  }
  write(fmt::format(" {} {}\r\n", styled(style.Question, q), styled(style.Selected, a)));
}

Result<int> selectPlain(BufferedReader& in, std::ostream& out, const std::string& question,
                        const std::vector<std::string>& options, const SelectStyle& style) {
  const int width = numberWidth(style.Digits);
  std::string s = " " + OneLineField(question) + "\n";
  for (size_t i = 0; i < options.size(); ++i) {
    s += "    " + numberText(width, static_cast<int>(i), options[i]) + "\n";
  }
  out << s;
  out.flush();
  auto [line, err] = in.ReadLine();
  const std::string_view answer = TrimSpace(line);
  if (answer.empty()) {
    if (err) return Fail(std::move(*err));
    return Fail("select: empty input");
  }
  // Only the first character counts: "12" picks the first option.
  const char c = answer[0];
  if (c >= '1' && c <= '9' && static_cast<size_t>(c - '0') <= options.size()) return c - '1';
  return Fail(fmt::format("select: unrecognized choice {}", Quote(answer)));
}

}  // namespace nimbrel::term
