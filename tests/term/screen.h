#pragma once
// A small model of a terminal screen for tests: it plays the bytes the editor
// and menus write (text, CR, LF, cursor moves, erases, SGR colours) onto a
// grid, so a test can compare what a user would see instead of escape codes.
// Wide characters take two cells. The screen has a fixed width and grows
// downwards without scrolling. Unknown sequences fail the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace nimbrel::term::testing {

class Screen {
 public:
  explicit Screen(int cols = 80) : cols_(cols) {}

  void Play(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
      const unsigned char b = static_cast<unsigned char>(bytes[i]);
      if (b == 0x1b) {
        i = escape(bytes, i);
        continue;
      }
      if (b == '\r') {
        col_ = 0;
        ++i;
        continue;
      }
      if (b == '\n') {
        ++row_;
        ++i;
        continue;
      }
      ASSERT_GE(b, 0x20) << "control byte " << int(b) << " written to the screen";
      size_t len;
      const char32_t c = utf8::Decode(bytes, i, &len);
      put(bytes.substr(i, len), utf8::CharWidth(c));
      i += len;
    }
  }

  // The visible lines, trailing blanks removed, trailing empty lines dropped.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : cells_) {
      std::string line;
      for (const auto& c : r) line += c.empty() ? std::string() : c;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  std::string Text() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }
  int Row() const { return row_; }
  int Col() const { return col_; }

 private:
  void ensureRow(int r) {
    while (static_cast<int>(cells_.size()) <= r) cells_.emplace_back(cols_, " ");
  }

  void put(std::string_view ch, int w) {
    if (w == 0) {
      // A combining mark joins the cell before it.
      ensureRow(row_);
      if (col_ > 0) cells_[row_][col_ - 1] += std::string(ch);
      return;
    }
    if (col_ + w > cols_) {  // the terminal wraps to the next line
      col_ = 0;
      ++row_;
    }
    ensureRow(row_);
    cells_[row_][col_] = std::string(ch);
    if (w == 2) cells_[row_][col_ + 1] = "";
    col_ += w;
  }

  size_t escape(std::string_view s, size_t i) {
    EXPECT_LT(i + 1, s.size());
    if (i + 1 >= s.size()) return s.size();
    EXPECT_EQ(s[i + 1], '[') << "only CSI sequences are expected";
    size_t j = i + 2;
    std::string params;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) params += s[j++];
    if (j >= s.size()) {
      ADD_FAILURE() << "unterminated CSI";
      return s.size();
    }
    const char final = s[j];
    const int n = params.empty() || !std::isdigit(static_cast<unsigned char>(params[0]))
                      ? 1
                      : std::stoi(params);
    switch (final) {
      case 'A':
        row_ = std::max(0, row_ - n);
        break;
      case 'B':
        row_ += n;
        break;
      case 'F':  // to the start of the line n rows up
        row_ = std::max(0, row_ - n);
        col_ = 0;
        break;
      case 'C':
        col_ = std::min(cols_ - 1, col_ + n);
        break;
      case 'D':
        col_ = std::max(0, col_ - n);
        break;
      case 'H':
        row_ = col_ = 0;
        break;
      case 'J':
        if (params == "2") {
          for (auto& r : cells_) std::fill(r.begin(), r.end(), " ");
        } else {
          ensureRow(row_);
          for (int c = col_; c < cols_; ++c) cells_[row_][c] = " ";
          cells_.resize(row_ + 1);
        }
        break;
      case 'K':
        ensureRow(row_);
        for (int c = col_; c < cols_; ++c) cells_[row_][c] = " ";
        break;
      case 'm':
        break;  // colours do not change the text
      case 'u':
        break;  // keyboard protocol push and pop
      case 'h':
      case 'l':
        break;  // modes on and off (bracketed paste)
      default:
        ADD_FAILURE() << "unexpected CSI final " << final;
    }
    return j + 1;
  }

  int cols_;
  int row_ = 0;
  int col_ = 0;
  std::vector<std::vector<std::string>> cells_;
};

}  // namespace nimbrel::term::testing
