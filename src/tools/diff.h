#pragma once
// The line diff shown before a file change is approved: a "--- path" header,
// changed lines marked "- " and "+ ", up to three unchanged lines around each
// change, and "  ..." where unchanged lines are left out. The console colours
// lines by these prefixes, so the text form is the contract between the two.
// Pure functions; nothing here touches the file system.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::tools {

// Largest number of lines, in either text, that diffText compares; larger
// texts get a one-line summary instead.
inline constexpr size_t kDiffLineLimit = 2000;
// Largest text, in bytes, that diffText compares: the diff holds a few
// copies of both texts, so past this (a generated file, a one-line dump) it
// says how many lines and bytes change instead.
inline constexpr size_t kDiffByteLimit = size_t{1} << 20;
// Unchanged lines shown on each side of a change.
inline constexpr int kDiffContext = 3;
// What a preview shows at most: this many changed lines and bytes, then one
// "  … N more lines" line. A line longer than what is left is cut with "…".
inline constexpr size_t kPreviewChangedLines = 200;
inline constexpr size_t kPreviewBytes = 64 * 1024;

// The size of a text as a preview reports it.
struct textSize {
  size_t lines = 0;  // as splitLines counts them
  size_t bytes = 0;
  bool linesKnown = true;  // false: too large to count in time, shown as "?"
};
textSize measureText(std::string_view text);

// The preview of a change too large to diff: the header and one line saying
// how many lines and bytes the file has before and after.
std::string largeChange(std::string_view path, textSize before, textSize after);

// preview cut to kPreviewChangedLines changed lines and kPreviewBytes bytes,
// followed by "  … N more lines" when anything was left out.
std::string boundPreview(std::string preview);

enum class diffKind : std::uint8_t {
  kEqual = 0,    // the line is in both texts
  kRemoved = 1,  // only in the old text
  kAdded = 2,    // only in the new text
};

// One step of the edit script; line is without its line break.
struct diffOp {
  diffKind kind;
  std::string line;

  bool operator==(const diffOp&) const = default;
};

// The preview of replacing oldText by newText in the file named path,
// bounded by boundPreview; largeChange past kDiffLineLimit lines or
// kDiffByteLimit bytes in either text.
std::string diffText(std::string_view path, std::string_view oldText, std::string_view newText);

// The lines of text: one final "\n" is dropped, then the rest is split at every
// "\n" ("\r" stays part of its line). The empty text has no lines.
std::vector<std::string> splitLines(std::string_view text);

// The edit script turning oldLines into newLines along a longest common
// subsequence; within a changed region removals come before additions, and a
// tie between removing and adding removes first. Memory grows with the
// product of the two line counts (one bit per pair), so callers bound them
// (diffText stops at kDiffLineLimit).
std::vector<diffOp> lineDiff(const std::vector<std::string>& oldLines,
                             const std::vector<std::string>& newLines);

// The preview text of an edit script, showing `context` unchanged lines on
// each side of every change.
std::string renderHunks(std::string_view path, const std::vector<diffOp>& script, int context);

}  // namespace nimbrel::tools
