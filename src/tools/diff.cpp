#include "tools/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/utf8.h"

namespace nimbrel::tools {

namespace {

// Gives every distinct line a small number, so the n·m comparisons of the
// table compare integers instead of strings.
class lineIds {
 public:
  std::vector<std::uint32_t> Of(const std::vector<std::string>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (const std::string& line : lines) {
      const auto [it, added] = ids_.try_emplace(line, static_cast<std::uint32_t>(ids_.size()));
      out.push_back(it->second);
    }
    return out;
  }

 private:
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  if (text.back() == '\n') text.remove_suffix(1);
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::vector<diffOp> lineDiff(const std::vector<std::string>& oldLines,
                             const std::vector<std::string>& newLines) {
  lineIds ids;
  const std::vector<std::uint32_t> a = ids.Of(oldLines);
  const std::vector<std::uint32_t> b = ids.Of(newLines);
  const size_t n = a.size();
  const size_t m = b.size();

  std::vector<diffOp> script;
  script.reserve(n + m);

  // A common prefix is walked as unchanged lines before any table entry is
  // consulted, and the table of the rest does not depend on it, so it is
  // left out of the table.
  size_t start = 0;
  while (start < n && start < m && a[start] == b[start]) {
    script.push_back({diffKind::kEqual, oldLines[start]});
    ++start;
  }

  // The forward walk only asks, at an unequal pair (i, j), whether the LCS
  // length from (i+1, j) is smaller than from (i, j+1). Both are at hand
  // while the table is filled, so only that answer is kept, one bit per
  // pair, and the lengths themselves live in two rows.
  const size_t rows = n - start;
  const size_t cols = m - start;
  std::vector<std::uint64_t> addFirst((rows * cols + 63) / 64, 0);
  std::vector<std::uint32_t> below(cols + 1, 0);  // row i+1
  std::vector<std::uint32_t> here(cols + 1, 0);   // row i
  for (size_t r = rows; r-- > 0;) {
    here[cols] = 0;
    for (size_t c = cols; c-- > 0;) {
      if (a[start + r] == b[start + c]) {
        here[c] = below[c + 1] + 1;
      } else {
        const std::uint32_t down = below[c];      // (i+1, j)
        const std::uint32_t right = here[c + 1];  // (i, j+1)
        here[c] = std::max(down, right);
        if (down < right) {
          const size_t bit = r * cols + c;
          addFirst[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
      }
    }
    std::swap(here, below);
  }

  size_t i = start;
  size_t j = start;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      script.push_back({diffKind::kEqual, oldLines[i]});
      ++i;
      ++j;
    } else if (const size_t bit = (i - start) * cols + (j - start);
               (addFirst[bit / 64] >> (bit % 64)) & 1) {
      script.push_back({diffKind::kAdded, newLines[j]});
      ++j;
    } else {
      script.push_back({diffKind::kRemoved, oldLines[i]});
      ++i;
    }
  }
  for (; i < n; ++i) script.push_back({diffKind::kRemoved, oldLines[i]});
  for (; j < m; ++j) script.push_back({diffKind::kAdded, newLines[j]});
  return script;
}

std::string renderHunks(std::string_view path, const std::vector<diffOp>& script, int context) {
  const size_t n = script.size();
  const size_t reach = context > 0 ? static_cast<size_t>(context) : 0;
  // An entry is shown when a change lies at most `reach` positions before or
  // after it: one pass forward and one backward track the nearest change.
  std::vector<bool> shown(n, false);
  bool changed = false;
  size_t sinceChange = reach + 1;
  for (size_t k = 0; k < n; ++k) {
    if (script[k].kind != diffKind::kEqual) {
      sinceChange = 0;
      changed = true;
    } else if (sinceChange <= reach) {
      ++sinceChange;
    }
    if (sinceChange <= reach) shown[k] = true;
  }
  size_t untilChange = reach + 1;
  for (size_t k = n; k-- > 0;) {
    if (script[k].kind != diffKind::kEqual) {
      untilChange = 0;
    } else if (untilChange <= reach) {
      ++untilChange;
    }
    if (untilChange <= reach) shown[k] = true;
  }

  std::string out = fmt::format("--- {}\n", path);
  for (size_t k = 0; k < n; ++k) {
    if (!shown[k]) {
      if (k == 0 || shown[k - 1]) out += "  ...\n";
      continue;
    }
    switch (script[k].kind) {
      case diffKind::kEqual:
        out += "  ";
        break;
      case diffKind::kRemoved:
        out += "- ";
        break;
      case diffKind::kAdded:
        out += "+ ";
        break;
    }
    out += script[k].line;
    out += '\n';
  }
  if (!changed) out += "  (no changes)\n";
  return out;
}

textSize measureText(std::string_view text) {
  textSize size;
  size.bytes = text.size();
  if (text.empty()) return size;
  size.lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (text.back() != '\n') ++size.lines;
  return size;
}

std::string largeChange(std::string_view path, textSize before, textSize after) {
  const auto lines = [](textSize t) {
    return t.linesKnown ? fmt::format("{}", t.lines) : std::string("?");
  };
  return fmt::format("--- {}\n  (large file: {} -> {} lines, {} -> {} bytes, diff suppressed)",
                     path, lines(before), lines(after), before.bytes, after.bytes);
}

std::string boundPreview(std::string preview) {
  size_t changed = 0;
  size_t pos = 0;
  while (pos < preview.size()) {
    size_t nl = preview.find('\n', pos);
    const size_t end = nl == std::string::npos ? preview.size() : nl + 1;
    const std::string_view line = std::string_view(preview).substr(pos, end - pos);
    const bool isChange = line.starts_with("+ ") || line.starts_with("- ");
    if ((isChange && changed == kPreviewChangedLines) || pos >= kPreviewBytes) break;
    if (end > kPreviewBytes) {
      // One very long line: keep its start, marked as cut.
      std::string head = preview.substr(pos, utf8::CutPoint(line, kPreviewBytes - pos));
      const bool more = end < preview.size();
      const size_t rest = more ? measureText(std::string_view(preview).substr(end)).lines : 0;
      preview.resize(pos);
      preview += head + "…\n";
      if (rest > 0) preview += fmt::format("  … {} more lines\n", rest);
      return preview;
    }
    if (isChange) ++changed;
    pos = end;
  }
  if (pos >= preview.size()) return preview;
  const size_t rest = measureText(std::string_view(preview).substr(pos)).lines;
  preview.resize(pos);
  preview += fmt::format("  … {} more lines\n", rest);
  return preview;
}

std::string diffText(std::string_view path, std::string_view oldText, std::string_view newText) {
  if (oldText.size() > kDiffByteLimit || newText.size() > kDiffByteLimit) {
    return largeChange(path, measureText(oldText), measureText(newText));
  }
  const std::vector<std::string> oldLines = splitLines(oldText);
  const std::vector<std::string> newLines = splitLines(newText);
  if (oldLines.size() > kDiffLineLimit || newLines.size() > kDiffLineLimit) {
    return largeChange(path, measureText(oldText), measureText(newText));
  }
  return boundPreview(renderHunks(path, lineDiff(oldLines, newLines), kDiffContext));
}

}  // namespace nimbrel::tools
