/*
 * Builds the greeting banner as one string. greetingForWidth places a fixed list of text rows
 * beside a vertically centred logo, truncateWidth cuts each row to the text cell's width, and
 * Greeting only supplies the terminal's column count. Each line is the logo cell, the text cell,
 * three bars and fixed padding, so the box is logoW + t + 19 columns wide.
 */
#include "shell/banner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "shell/style.h"
#include "term/key_reader.h"
#include "term/line_reader.h"

namespace nimbrel::shell {

namespace {

// kFrame colours the borders and the logo; kValue colours each setting's value after its label.
constexpr std::string_view kFrame = "38;5;111";
constexpr std::string_view kValue = "38;5;215";

const std::array<std::string_view, 4> kLogo = {
    "  ▄███▄  ",
    "  █▄█▄█  ",
    " ▄█▄▄▄█▄ ",
    "█ █ █ █ █",
};

// One line of the text cell. A row with an empty style and no valueFrom prints uncoloured.
struct row {
  std::string text;
  std::string_view style;  // colour of the whole text, when valueFrom is 0
  size_t valueFrom = 0;    // when positive: the value starts at this byte
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string labelled(std::string_view label, std::string_view value) {
  // Settings and paths are shown on one line inside the box: control
  // characters would break it apart, so they are shown as U+FFFD.
  return fmt::format("{:<9}  {}", label, printable(value));
}

}  // namespace

// Stops at w-1 columns so the one-column ellipsis still fits, so "abcdef" with w 4 becomes "abc…".
// A character that would pass w-1 is dropped whole.
std::string truncateWidth(std::string_view s, int w) {
  if (utf8::Width(s) <= w) return std::string(s);
  std::string out;
  int sum = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int cw = utf8::CharWidth(utf8::Decode(s, i, &len));
    if (sum + cw > w - 1) break;
    sum += cw;
    out.append(s.substr(i, len));
    i += len;
  }
  return out + "…";
}

std::string greetingForWidth(const config::Settings* s, const std::string& workspace, int width) {
  int logoW = 0;
  for (std::string_view line : kLogo) logoW = std::max(logoW, utf8::Width(line));
  const int w = width > 0 ? width : 80;
  // Columns left for text after the logo, three bars and 16 padding spaces. If the logo measures 9
  // columns, a width of 80 gives t = 52; the floor of 12 keeps the box at least 40 wide.
  const int t = std::max(w - logoW - 19, 12);

  const std::string model = s ? s->Backend.Model : "";
  const std::string url = s ? s->Backend.Url : "";
  const bool openai = s != nullptr && s->Backend.Api == config::kApiOpenAI;
  const row rows[] = {
      {"✻ Nimbrel Daro", "1;38;5;111"},
      {openai ? "local coding agent · OpenAI-compatible backend"
              : "local coding agent · Ollama backend",
       "2"},
      {"", ""},
      {labelled("model", model), "", 11},
      {labelled("backend", url), "", 11},
      {labelled("workspace", workspace), "", 11},
      {"", ""},
      // Shift+Enter is named only once the terminal has shown it can report
      // it; Ctrl+J inserts a new line in every terminal.
      {term::ShiftEnterReported() ? "Enter to send · Shift+Enter or Ctrl+J for a new line"
                                  : "Enter to send · Ctrl+J for a new line",
       "2"},
      {"/help for commands · Ctrl-C interrupts · Ctrl-D to quit", "2"},
  };
  const int nRows = static_cast<int>(std::size(rows));
  const int nLogo = static_cast<int>(kLogo.size());
  const int rowsN = std::max(nRows, nLogo);
  // Centres the logo vertically: nine rows and four logo lines put it at rows 2 to 5.
  const int logoTop = (rowsN - nLogo) / 2;

  const std::string bar = sgr(kFrame, "│");
  std::string out;
  // Each border run matches its cell: logoW plus 10 padding spaces, and t plus 6.
  out += sgr(kFrame, "╭" + repeat("─", logoW + 10) + "┬" + repeat("─", t + 6) + "╮");
  out += '\n';
  for (int i = 0; i < rowsN; ++i) {
    std::string left;
    if (i >= logoTop && i < logoTop + nLogo) {
      std::string_view line = kLogo[i - logoTop];
      const int lw = utf8::Width(line);
      const int lpad = (logoW - lw) / 2;
      left = sgr(kFrame,
                 std::string(lpad, ' ') + std::string(line) + std::string(logoW - lw - lpad, ' '));
    } else {
      left = std::string(logoW, ' ');
    }

    std::string right;
    if (i < nRows) {
      const row& r = rows[i];
      const std::string cut = truncateWidth(r.text, t);
      // labelled puts the value at byte 11 (a 9-column label and two spaces). A row cut at or
      // before that byte falls back to its style, which is empty here, so it prints plain.
      if (r.valueFrom > 0 && r.valueFrom < cut.size()) {
        right = cut.substr(0, r.valueFrom) + sgr(kValue, cut.substr(r.valueFrom));
      } else if (!r.style.empty()) {
        right = sgr(r.style, cut);
      } else {
        right = cut;
      }
      // Pads by display width, not bytes, so escape codes and multi-byte text do not shift the
      // right bar.
      right += std::string(std::max(t - utf8::Width(cut), 0), ' ');
    } else {
      right = std::string(t, ' ');
    }

    out += bar + "     " + left + "     " + bar + "   " + right + "   " + bar + "\n";
  }
  out += sgr(kFrame, "╰" + repeat("─", logoW + 10) + "┴" + repeat("─", t + 6) + "╯");
  return out;
}

std::string Greeting(const config::Settings* s, const std::string& workspace) {
  return greetingForWidth(s, workspace, term::GetSize(STDOUT_FILENO).Cols);
}

}  // namespace nimbrel::shell
