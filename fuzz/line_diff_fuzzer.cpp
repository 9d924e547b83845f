// lineDiff and diffText on two texts taken from the input (split at the
// first NUL byte): the edit script rebuilds both texts, matches the plain
// full-table walk step for step, and the preview keeps its fixed shape.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/reference_diff.h"
#include "tools/diff.h"

namespace {

using nimbrel::tools::diffKind;
using nimbrel::tools::diffOp;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view oldText = input.substr(0, nul);
  const std::string_view newText = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  const auto oldLines = nimbrel::tools::splitLines(oldText);
  const auto newLines = nimbrel::tools::splitLines(newText);
  const auto script = nimbrel::tools::lineDiff(oldLines, newLines);
  std::vector<std::string> oldBack, newBack;
  bool changed = false;
  for (const diffOp& op : script) {
    if (op.kind != diffKind::kAdded) oldBack.push_back(op.line);
    if (op.kind != diffKind::kRemoved) newBack.push_back(op.line);
    changed = changed || op.kind != diffKind::kEqual;
  }
  if (oldBack != oldLines || newBack != newLines) std::abort();
  if (script != nimbrel::testing::ReferenceDiff(oldLines, newLines)) std::abort();

  const std::string text = nimbrel::tools::diffText("p", oldText, newText);
  if (!text.starts_with("--- p\n")) std::abort();
  // Past the line limit the preview is a one-line summary without a final
  // line break.
  if (oldLines.size() > nimbrel::tools::kDiffLineLimit ||
      newLines.size() > nimbrel::tools::kDiffLineLimit) {
    return 0;
  }
  if (text.back() != '\n') std::abort();
  // Only a change starts a line with "- " or "+ " (the header sits at the very
  // start); a text whose own last line reads "(no changes)" must not pass
  // for an unchanged one.
  const bool marked =
      text.find("\n- ") != std::string::npos || text.find("\n+ ") != std::string::npos;
  if (marked != changed) std::abort();
  if (!changed && !text.ends_with("\n  (no changes)\n")) std::abort();
  return 0;
}
