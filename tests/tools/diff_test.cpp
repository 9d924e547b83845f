#include "tools/diff.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/reference_diff.h"

namespace nimbrel::tools {
namespace {

using Lines = std::vector<std::string>;

std::string numbered(int from, int to) {
  std::string out;
  for (int k = from; k <= to; ++k) out += "line " + std::to_string(k) + "\n";
  return out;
}

TEST(SplitLines, Cases) {
  struct Case {
    std::string text;
    Lines want;
  };
  const Case kCases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"\n\na", {"", "", "a"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(splitLines(c.text), c.want);
  }
}

TEST(DiffText, Cases) {
  struct Case {
    std::string name, oldText, newText, want;
  };
  const Case kCases[] = {
      {"both empty", "", "", "--- p\n  (no changes)\n"},
      {"equal", "a\nb\n", "a\nb\n", "--- p\n  ...\n  (no changes)\n"},
      {"new file", "", "a\nb\n", "--- p\n+ a\n+ b\n"},
      {"deleted content", "a\nb\n", "", "--- p\n- a\n- b\n"},
      {"one line changed", "a\nb\nc", "a\nx\nc", "--- p\n  a\n- b\n+ x\n  c\n"},
      {"final line break added", "a\nb", "a\nb\n", "--- p\n  ...\n  (no changes)\n"},
      {"final line break removed", "a\nb\n", "a\nb", "--- p\n  ...\n  (no changes)\n"},
      {"line endings changed", "a\nb\n", "a\r\nb\r\n", "--- p\n- a\n- b\n+ a\r\n+ b\r\n"},
      {"change in the middle of 20", numbered(1, 20),
       numbered(1, 9) + "changed\n" + numbered(11, 20),
       "--- p\n  ...\n  line 7\n  line 8\n  line 9\n- line 10\n+ changed\n  line 11\n"
       "  line 12\n  line 13\n  ...\n"},
      // Six unchanged lines between two changes are all shown: the hunks join.
      {"joined hunks", numbered(1, 8), "x\n" + numbered(2, 7) + "y\n",
       "--- p\n- line 1\n+ x\n  line 2\n  line 3\n  line 4\n  line 5\n  line 6\n  line 7\n"
       "- line 8\n+ y\n"},
      // Seven leave one hidden line between them.
      {"separate hunks", numbered(1, 9), "x\n" + numbered(2, 8) + "y\n",
       "--- p\n- line 1\n+ x\n  line 2\n  line 3\n  line 4\n  ...\n  line 6\n  line 7\n"
       "  line 8\n- line 9\n+ y\n"},
      {"change at the end", numbered(1, 5), numbered(1, 5) + "more\n",
       "--- p\n  ...\n  line 3\n  line 4\n  line 5\n+ more\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diffText("p", c.oldText, c.newText), c.want);
  }
}

TEST(DiffText, LargeFilesGetASummary) {
  const std::string big = numbered(1, 2001);
  const std::string five = numbered(1, 5);
  EXPECT_EQ(diffText("p", big, five),
            fmt::format("--- p\n  (large file: 2001 -> 5 lines, {} -> {} bytes, diff suppressed)",
                        big.size(), five.size()));
  EXPECT_EQ(diffText("p", "", big),
            fmt::format("--- p\n  (large file: 0 -> 2001 lines, 0 -> {} bytes, diff suppressed)",
                        big.size()));
  // One line past the byte limit is not diffed either.
  const std::string wide(kDiffByteLimit + 1, 'x');
  EXPECT_EQ(diffText("p", wide, "y\n"),
            fmt::format("--- p\n  (large file: 1 -> 1 lines, {} -> 2 bytes, diff suppressed)",
                        wide.size()));
  // 2000 lines on both sides are still diffed.
  const std::string limit = numbered(1, 2000);
  std::string changed = limit;
  changed.replace(changed.find("line 1000\n"), 9, "LINE 1000");
  EXPECT_EQ(diffText("p", limit, changed),
            "--- p\n  ...\n  line 997\n  line 998\n  line 999\n- line 1000\n+ LINE 1000\n"
            "  line 1001\n  line 1002\n  line 1003\n  ...\n");
}

// Where removing and adding lead to equally long common subsequences, the
// walk removes first; it adds first only when that keeps strictly more.
TEST(LineDiff, TieRule) {
  struct Case {
    std::string name;
    Lines oldLines, newLines;
    std::vector<diffOp> want;
  };
  const auto eq = [](std::string s) { return diffOp{diffKind::kEqual, std::move(s)}; };
  const auto rm = [](std::string s) { return diffOp{diffKind::kRemoved, std::move(s)}; };
  const auto add = [](std::string s) { return diffOp{diffKind::kAdded, std::move(s)}; };
  const Case kCases[] = {
      {"replacement", {"x"}, {"y"}, {rm("x"), add("y")}},
      {"swap", {"a", "b"}, {"b", "a"}, {rm("a"), eq("b"), add("a")}},
      {"tie before a shared tail", {"x", "a"}, {"a", "a"}, {rm("x"), eq("a"), add("a")}},
      {"adding keeps more", {"a", "x"}, {"y", "a"}, {add("y"), eq("a"), rm("x")}},
      {"region",
       {"a", "b", "c", "d"},
       {"a", "x", "y", "d"},
       {eq("a"), rm("b"), rm("c"), add("x"), add("y"), eq("d")}},
      {"only old", {"a", "b"}, {}, {rm("a"), rm("b")}},
      {"only new", {}, {"a"}, {add("a")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineDiff(c.oldLines, c.newLines), c.want);
  }
}

// Random texts over a small alphabet of lines, so that repeats and ties are
// common: the script rebuilds both texts and matches the reference walk.
TEST(LineDiff, RebuildsBothTextsAndMatchesTheReference) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const auto randomLines = [&] {
      Lines out(rng() % 12);
      for (auto& l : out) l = std::string(1, static_cast<char>('a' + rng() % 4));
      return out;
    };
    Lines a = randomLines();
    Lines b = rng() % 3 == 0 ? a : randomLines();
    if (!a.empty() && rng() % 2 == 0) b.insert(b.begin(), a.begin(), a.begin() + rng() % a.size());
    SCOPED_TRACE(::testing::PrintToString(a) + " -> " + ::testing::PrintToString(b));
    const std::vector<diffOp> script = lineDiff(a, b);
    Lines oldBack, newBack;
    for (const diffOp& op : script) {
      if (op.kind != diffKind::kAdded) oldBack.push_back(op.line);
      if (op.kind != diffKind::kRemoved) newBack.push_back(op.line);
    }
    ASSERT_EQ(oldBack, a);
    ASSERT_EQ(newBack, b);
    ASSERT_EQ(script, nimbrel::testing::ReferenceDiff(a, b));
  }
}

TEST(RenderHunks, ContextCount) {
  const std::vector<diffOp> script = {
      {diffKind::kEqual, "1"}, {diffKind::kEqual, "2"}, {diffKind::kRemoved, "3"},
      {diffKind::kEqual, "4"}, {diffKind::kEqual, "5"},
  };
  EXPECT_EQ(renderHunks("p", script, 0), "--- p\n  ...\n- 3\n  ...\n");
  EXPECT_EQ(renderHunks("p", script, 1), "--- p\n  ...\n  2\n- 3\n  4\n  ...\n");
  EXPECT_EQ(renderHunks("p", script, 2), "--- p\n  1\n  2\n- 3\n  4\n  5\n");
  EXPECT_EQ(renderHunks("p", {}, 3), "--- p\n  (no changes)\n");
}

}  // namespace
// Previews stop after kPreviewChangedLines changed lines or kPreviewBytes
// bytes and say how many lines were left out.
TEST(DiffText, PreviewsAreBounded) {
  // A new 300-line file: the header, 200 added lines, then the rest counted.
  const std::string added = diffText("p", "", numbered(1, 300));
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1 + 200 + 1);
  EXPECT_THAT(added, ::testing::EndsWith("+ line 200\n  … 100 more lines\n"));

  // Long lines hit the byte bound first.
  std::string longLines;
  for (int i = 0; i < 100; ++i) longLines += std::string(1000, 'a' + i % 26) + "\n";
  const std::string wide = diffText("p", "", longLines);
  EXPECT_LE(wide.size(), kPreviewBytes + 100);
  EXPECT_THAT(wide, ::testing::EndsWith(" more lines\n"));

  // One line longer than the whole bound is cut with "…".
  const std::string one = diffText("p", "", std::string(kPreviewBytes * 2, 'z'));
  EXPECT_LE(one.size(), kPreviewBytes + 100);
  EXPECT_THAT(one, ::testing::EndsWith("z…\n"));

  // Within the bounds nothing changes.
  EXPECT_EQ(diffText("p", "", numbered(1, 2)), "--- p\n+ line 1\n+ line 2\n");
}

}  // namespace nimbrel::tools
