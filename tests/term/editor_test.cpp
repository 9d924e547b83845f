/*
 * Tests the line editor through a Harness that owns scripted byte input, an output buffer and the
 * editor itself, with its text set from a picture in which a bar marks the cursor. Tests call
 * handleKey, draw, layout and endLine directly. They then compare the picture, the exact bytes
 * written, or what a Screen shows after playing those bytes. The groups cover key editing, history
 * and Ctrl+R search, paste, layout and wrapping, incremental redraw, Tab completion of slash
 * commands, and the "@" file chooser, which reads its keys from the scripted input.
 */
#include "term/editor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/utf8.h"
#include "support/temp_dir.h"
#include "term/screen.h"

namespace nimbrel::term {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Screen;

// Decodes one code point at a time; Decode reports through len how many bytes it used.
std::u32string u32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    out += utf8::Decode(s, i, &len);
    i += len;
  }
  return out;
}

// The inverse of u32, so a picture survives a round trip.
std::string u8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) utf8::Append(out, c);
  return out;
}

// An editor over scripted input (what menus opened by Tab will read) and an
// output buffer.
class Harness {
 public:
  // Members are initialised in declaration order: out, then input_, then in_ reading from input_,
  // then ed using in_ and out. Moving ed above them would hand the editor unconstructed streams.
  explicit Harness(std::string_view prompt = "› ", std::string input = "")
      : input_(std::move(input)), in_(input_), ed(in_, out, prompt) {}

  // Sets text and cursor from a picture: "ab|c" puts the cursor before c.
  void Set(std::string_view picture) {
    // The cursor index counts code points before the bar, so "中|文" puts pos at 1, not at byte 3.
    // Without a bar the cursor goes to the end.
    const size_t bar = picture.find('|');
    std::string text(picture);
    if (bar != std::string::npos) text.erase(bar, 1);
    ed.buf = u32(text);
    ed.pos = bar == std::string::npos ? ed.buf.size() : u32(picture.substr(0, bar)).size();
  }
  std::string Picture() const {
    return u8(ed.buf.substr(0, ed.pos)) + "|" + u8(ed.buf.substr(ed.pos));
  }
  // Clears the buffer after reading it, so the next check sees only what was written since.
  std::string TakeOutput() {
    std::string s = out.str();
    out.str("");
    return s;
  }

  std::ostringstream out;

 private:
  std::string input_;
  StringByteReader in_;

 public:
  editor ed;
};

// Shorthand for a key that carries no character.
Key k(keyKind kind) { return Key{kind}; }

// Plays everything the editor wrote so far on a screen two columns wider
// than its width, as a real terminal would be.
Screen played(Harness& h) {
  Screen s(h.ed.width + 2);
  s.Play(h.out.str());
  return s;
}

// Each case starts from a picture, sends keys that must each return kContinue, and compares the
// resulting picture.
TEST(EditorKeys, EditingOperations) {
  struct Case {
    std::string before;
    std::vector<Key> keys;
    std::string after;
  };
  const Case kCases[] = {
      {"ab|", {Key{keyKind::kRune, U'x'}}, "abx|"},
      {"a|b", {Key{keyKind::kRune, U'中'}}, "a中|b"},
      {"|ab", {k(keyKind::kBackspace)}, "|ab"},
      {"ab|", {k(keyKind::kBackspace)}, "a|"},
      // Alt+Enter splits a word; Backspace right after joins it again.
      {"ab|cd", {k(keyKind::kNewline)}, "ab\n|cd"},
      {"ab|cd", {k(keyKind::kNewline), k(keyKind::kBackspace)}, "ab|cd"},
      {"|ab", {k(keyKind::kLeft)}, "|ab"},
      {"ab|", {k(keyKind::kRight)}, "ab|"},
      {"a\n|b", {k(keyKind::kLeft)}, "a|\nb"},
      {"a|\nb", {k(keyKind::kRight)}, "a\n|b"},
      // Up and Down move between lines, keeping the column where they can.
      {"ab\ncd|", {k(keyKind::kDown)}, "ab\ncd|"},
      {"a|b\ncd", {k(keyKind::kUp)}, "a|b\ncd"},
      {"abc\nabcdefg|hi", {k(keyKind::kUp)}, "abc|\nabcdefghi"},
      {"abcdef|\nab", {k(keyKind::kDown)}, "abcdef\nab|"},
      {"ab|cd\nefgh", {k(keyKind::kDown)}, "abcd\nef|gh"},
      {"abc\nde|f\nghi", {k(keyKind::kUp)}, "ab|c\ndef\nghi"},
      {"abc\nde|f\nghi", {k(keyKind::kDown)}, "abc\ndef\ngh|i"},
      {"abc\n|\nghi", {k(keyKind::kDown)}, "abc\n\n|ghi"},
      // Home and End stop at the line feeds around the cursor.
      {"ab\nc|d\nef", {k(keyKind::kHome)}, "ab\n|cd\nef"},
      {"ab\nc|d\nef", {k(keyKind::kEnd)}, "ab\ncd|\nef"},
      {"ab|", {k(keyKind::kHome), k(keyKind::kEnd)}, "ab|"},
      // Ctrl+D with text, Escape, Ctrl+G and undecoded input change nothing.
      {"a|b",
       {k(keyKind::kEOF), k(keyKind::kEscape), k(keyKind::kCancel), k(keyKind::kIgnore)},
       "a|b"},
      // Delete.
      {"a|bc", {k(keyKind::kDelete)}, "a|c"},
      {"ab|", {k(keyKind::kDelete)}, "ab|"},
      {"a|\nb", {k(keyKind::kDelete)}, "a|b"},
      // Kills, and Ctrl+Y puts the last one back.
      {"x\nab|cd", {k(keyKind::kKillLineStart)}, "x\n|cd"},
      {"ab|cd\nx", {k(keyKind::kKillLineEnd)}, "ab|\nx"},
      {"ab|\nx", {k(keyKind::kKillLineEnd)}, "ab|x"},  // at a line's end: the break
      {"say hello wor|ld", {k(keyKind::kKillWordBack)}, "say hello |ld"},
      {"path/to/fi|le", {k(keyKind::kKillWordBack)}, "|le"},  // Ctrl+W: up to a space
      {"a b  |", {k(keyKind::kKillWordBack)}, "a |"},
      {"|ab", {k(keyKind::kKillWordBack)}, "|ab"},
      {"ab|cd ef", {k(keyKind::kKillWordForward)}, "ab| ef"},
      {"ab| cd.ef", {k(keyKind::kKillWordForward)}, "ab|.ef"},
      {"one two|", {k(keyKind::kKillWordBack), k(keyKind::kHome), k(keyKind::kYank)}, "two|one "},
      {"ab|cd", {k(keyKind::kKillLineEnd), k(keyKind::kYank), k(keyKind::kYank)}, "abcdcd|"},
      {"ab|", {k(keyKind::kYank)}, "ab|"},
      // Word moves.
      {"foo bar.baz|", {k(keyKind::kWordLeft)}, "foo bar.|baz"},
      {"foo bar|", {k(keyKind::kWordLeft), k(keyKind::kWordLeft)}, "|foo bar"},
      {"|foo bar", {k(keyKind::kWordRight)}, "foo| bar"},
      {"foo| bar", {k(keyKind::kWordRight)}, "foo bar|"},
      {"中文 字|", {k(keyKind::kWordLeft)}, "中文 |字"},
      // Grapheme clusters move and go whole: an emoji with a skin tone, a
      // letter with a combining accent, a flag, a family.
      {"a\U0001F44D\U0001F3FD|", {k(keyKind::kBackspace)}, "a|"},
      {"a|\U0001F44D\U0001F3FD", {k(keyKind::kRight)}, "a\U0001F44D\U0001F3FD|"},
      {"e\u0301|x", {k(keyKind::kLeft)}, "|e\u0301x"},
      {"|e\u0301x", {k(keyKind::kDelete)}, "|x"},
      {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA|",
       {k(keyKind::kBackspace)},
       "\U0001F1EB\U0001F1F7|"},
      {"x\U0001F468\u200D\U0001F469\u200D\U0001F467|",
       {k(keyKind::kLeft)},
       "x|\U0001F468\u200D\U0001F469\u200D\U0001F467"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.before));
    Harness h;
    h.Set(c.before);
    // A key that submitted or ended input would fail here, even if the picture came out right.
    for (const Key& key : c.keys) EXPECT_EQ(h.ed.handleKey(key), editor::Outcome::kContinue);
    EXPECT_EQ(h.Picture(), c.after);
  }
}

// Text gets width minus prompt minus one columns per row, the same rule EditorLayout uses: 12 − 2
// − 1 = 9.
TEST(EditorKeys, UpAndDownMoveByScreenRowsInsideAWrappedLine) {
  Harness h;
  h.ed.width = 12;  // 9 columns of text after the prompt: 012345678 / 9abcdefgh / ijKLM
  h.Set("0123456789abcdefghijKLM|");
  h.ed.handleKey(k(keyKind::kUp));
  // From column 5 of the third row, "ijKLM", Up goes to column 5 of the second row, "9abcdefgh".
  EXPECT_EQ(h.Picture(), "0123456789abcd|efghijKLM");
  h.ed.handleKey(k(keyKind::kUp));
  // The same column on the first row lands after "01234".
  EXPECT_EQ(h.Picture(), "01234|56789abcdefghijKLM");
  h.ed.handleKey(k(keyKind::kDown));
  h.ed.handleKey(k(keyKind::kDown));
  // Two Downs return to column 5 of the last row, which is its end.
  EXPECT_EQ(h.Picture(), "0123456789abcdefghijKLM|");
  // Wide characters: four to a row; from column 3 the cursor goes before
  // the character that column 3 is inside of, never into it.
  h.Set("中文中文中文中文a中|文");
  h.ed.handleKey(k(keyKind::kUp));
  EXPECT_EQ(h.Picture(), "中文中文中|文中文a中文");
}

// A history where Up on the first row and Down on the last walk the
// entries, and the text being written comes back after the newest.
TEST(EditorHistory, UpAndDownRecallAndTheDraftComesBack) {
  Harness h;
  h.ed.history = {"first", "second\nline", "third"};
  h.Set("dra|ft");
  // Up on the only row stores the draft and recalls the newest entry, with the cursor at its end.
  h.ed.handleKey(k(keyKind::kUp));
  EXPECT_EQ(h.Picture(), "third|");
  h.ed.handleKey(k(keyKind::kUp));
  EXPECT_EQ(h.Picture(), "second\nline|");
  // Up inside a multi-line entry moves to its first line before going on.
  h.ed.handleKey(k(keyKind::kUp));
  EXPECT_EQ(h.Picture(), "seco|nd\nline");
  h.ed.handleKey(k(keyKind::kUp));
  EXPECT_EQ(h.Picture(), "first|");
  h.ed.handleKey(k(keyKind::kUp));
  EXPECT_EQ(h.Picture(), "first|");  // the oldest stays
  h.ed.handleKey(k(keyKind::kDown));
  h.ed.handleKey(k(keyKind::kDown));
  EXPECT_EQ(h.Picture(), "third|");
  h.ed.handleKey(k(keyKind::kDown));
  // Down past the newest entry brings the draft back with the cursor at its end, not where it had
  // been.
  EXPECT_EQ(h.Picture(), "draft|");
  h.ed.handleKey(k(keyKind::kDown));
  EXPECT_EQ(h.Picture(), "draft|");

  // With no history, Up on a single row changes nothing.
  Harness empty;
  empty.Set("x|");
  empty.ed.handleKey(k(keyKind::kUp));
  EXPECT_EQ(empty.Picture(), "x|");
}

// Search walks from the newest entry to the oldest and matches the query anywhere in an entry.
// "make" finds "make bench" first and "make test" on the next Ctrl+R; "stat" finds "git status".
TEST(EditorHistory, CtrlRSearchesOlderEntries) {
  const std::vector<std::string> history = {"make test", "git status", "make bench", "ls"};
  const auto typed = [](std::string_view text) {
    std::vector<Key> keys;
    for (char c : text) keys.push_back(Key{keyKind::kRune, static_cast<char32_t>(c)});
    return keys;
  };
  struct Case {
    std::string name;
    std::vector<std::vector<Key>> keys;
    std::string after;
    bool searching;
  };
  const Case kCases[] = {
      {"type to narrow", {{k(keyKind::kSearch)}, typed("make")}, "make bench|", true},
      {"ctrl+r again for the next older",
       {{k(keyKind::kSearch)}, typed("make"), {k(keyKind::kSearch)}},
       "make test|",
       true},
      {"no older match keeps the last",
       {{k(keyKind::kSearch)}, typed("make"), {k(keyKind::kSearch), k(keyKind::kSearch)}},
       "make test|",
       true},
      {"enter takes it into the editor",
       {{k(keyKind::kSearch)}, typed("stat"), {k(keyKind::kEnter)}},
       "git status|",
       false},
      {"escape leaves",
       {{k(keyKind::kSearch)}, typed("git"), {k(keyKind::kEscape)}},
       "dr|aft",
       false},
      {"ctrl+g leaves",
       {{k(keyKind::kSearch)}, typed("git"), {k(keyKind::kCancel)}},
       "dr|aft",
       false},
      {"backspace widens",
       {{k(keyKind::kSearch)}, typed("lsx"), {k(keyKind::kBackspace)}},
       "ls|",
       true},
      {"another key takes the match and acts",
       {{k(keyKind::kSearch)}, typed("ls"), {k(keyKind::kHome)}},
       "|ls",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ed.history = history;
    h.Set("dr|aft");
    for (const auto& group : c.keys) {
      for (const Key& key : group) EXPECT_EQ(h.ed.handleKey(key), editor::Outcome::kContinue);
    }
    // While searching, the buffer already holds the match. Escape and Ctrl+G restore the text and
    // cursor from before the search.
    EXPECT_EQ(h.Picture(), c.after);
    EXPECT_EQ(h.ed.searching, c.searching);
  }
  // The search shows its query where the prompt was, and Enter in the
  // editor afterwards submits the match.
  Harness h;
  h.ed.history = history;
  h.ed.handleKey(k(keyKind::kSearch));
  for (const Key& key : typed("git")) h.ed.handleKey(key);
  EXPECT_THAT(played(h).Text(), HasSubstr("search: git › git status"));
  h.ed.handleKey(k(keyKind::kEnter));
  EXPECT_THAT(played(h).Text(), HasSubstr("› git status"));
  // The first Enter only accepts the match; a second one submits it.
  EXPECT_EQ(h.ed.handleKey(k(keyKind::kEnter)), editor::Outcome::kSubmit);
  EXPECT_EQ(h.ed.text(), "git status");
}

// Pasted text goes in as it is. Its line feeds do not submit, its "/he" is not completed against
// the commands, and its "@" opens no chooser.
TEST(EditorPaste, PastedTextIsOnlyText) {
  Harness h;
  h.ed.commands = {"/help"};
  h.Set("x|");
  Key paste{keyKind::kPaste};
  paste.text = U"/he\n\t@doc\nend";
  EXPECT_EQ(h.ed.handleKey(paste), editor::Outcome::kContinue);
  EXPECT_EQ(h.Picture(), "x/he\n\t@doc\nend|");
  // A tab is drawn as spaces to the next tab stop of the text.
  h.TakeOutput();
  h.ed.width = 30;
  h.ed.draw(true);
  const Screen s = played(h);
  // Continuation rows are indented two columns under the prompt. The tab then fills to column 8 of
  // the text, which gives ten spaces before "@doc".
  EXPECT_THAT(s.Lines(), ElementsAre("› x/he", "          @doc", "  end"));
}

// Thirty lines in a viewport of 8 screen rows. The screen must show the last line at first, and
// the first line after moving to the top, without growing.
TEST(EditorDraw, ATallPromptScrollsInsideAViewport) {
  for (bool box : {false, true}) {
    SCOPED_TRACE(box);
    Harness h;
    h.ed.width = 20;
    h.ed.height = 10;  // room for 8 rows, 6 of them text inside the frame
    h.ed.box = box;
    std::string text;
    for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + (i < 29 ? "\n" : "");
    h.Set(text + "|");
    h.ed.draw(true);
    const int rows = box ? 8 : 8;
    Screen s = played(h);
    EXPECT_EQ(static_cast<int>(s.Lines().size()), rows);
    EXPECT_THAT(s.Text(), HasSubstr("line 29"));
    EXPECT_THAT(s.Text(), ::testing::Not(HasSubstr("line 20\n")));
    // Moving to the top scrolls the viewport; the screen never grows.
    for (int i = 0; i < 29; ++i) h.ed.handleKey(k(keyKind::kUp));
    h.ed.handleKey(k(keyKind::kHome));
    s = played(h);
    EXPECT_EQ(static_cast<int>(s.Lines().size()), rows);
    EXPECT_THAT(s.Text(), HasSubstr("› line 0"));
    // When framed, row 0 is the top border, so the first text row is row 1.
    EXPECT_EQ(s.Row(), box ? 1 : 0);
    // Typing there lands where the cursor is shown.
    h.ed.handleKey(Key{keyKind::kRune, U'Q'});
    s = played(h);
    EXPECT_THAT(s.Text(), HasSubstr("› Qline 0"));
    // The frame's side and a space take 2 columns when framed, then the two-column prompt and the
    // Q give 3 more.
    EXPECT_EQ(s.Col(), (box ? 2 : 0) + 3);
  }
}

// Output size is the measure here. A full draw of a 10000-character text writes the whole visible
// box, while one character typed at the end should rewrite only the last row.
TEST(EditorDraw, AKeyWritesOnlyTheRowsThatChanged) {
  Harness h;
  h.ed.width = 78;
  h.ed.height = 24;
  h.ed.box = true;
  h.ed.frameStyle = "38;5;111";
  h.Set(std::string(10000, 'a') + "|");
  h.ed.draw(true);
  const size_t box = h.TakeOutput().size();
  h.ed.handleKey(Key{keyKind::kRune, U'x'});
  const size_t one = h.TakeOutput().size();
  EXPECT_LT(one, 300u);  // the last row and the cursor, not the box
  // Home scrolls to the top: at most the whole visible box.
  h.ed.handleKey(k(keyKind::kHome));
  // Scrolling to the top rewrites every visible row, bounded by a full draw plus a small
  // allowance.
  EXPECT_LE(h.TakeOutput().size(), box + 64);
}

TEST(EditorKeys, KeysThatEndTheSession) {
  Harness h;
  h.Set("");
  EXPECT_EQ(h.ed.handleKey(k(keyKind::kEnter)), editor::Outcome::kSubmit);
  // Ctrl+D on an empty text ends input; with text, EditingOperations shows it changes nothing.
  EXPECT_EQ(h.ed.handleKey(k(keyKind::kEOF)), editor::Outcome::kEndOfInput);
  h.Set("some| text");
  EXPECT_EQ(h.ed.handleKey(k(keyKind::kEnter)), editor::Outcome::kSubmit);
  // text() returns the whole buffer, whatever the cursor's place.
  EXPECT_EQ(h.ed.text(), "some text");
  // Ctrl+C submits an empty prompt.
  EXPECT_EQ(h.ed.handleKey(k(keyKind::kInterrupt)), editor::Outcome::kSubmit);
  // Ctrl+C clears the buffer and still returns kSubmit, so an empty text is submitted.
  EXPECT_EQ(h.Picture(), "|");
}

// Escape and undecoded input write nothing at all, while a cursor move writes at least the
// cursor's new place.
TEST(EditorKeys, IgnoredKeysDoNotRedraw) {
  Harness h;
  h.Set("ab|");
  h.ed.handleKey(k(keyKind::kEscape));
  h.ed.handleKey(k(keyKind::kIgnore));
  EXPECT_EQ(h.TakeOutput(), "");
  h.ed.handleKey(k(keyKind::kLeft));
  EXPECT_NE(h.TakeOutput(), "");
}

// The token is the run of non-space characters the cursor touches, bounded by spaces and line
// feeds. "a| b" gives "a", because a cursor at a token's end still counts, and "ab |" gives "".
TEST(EditorKeys, TokenAtCursor) {
  struct Case {
    std::string picture;
    std::string want;
  };
  const Case kCases[] = {
      {"|", ""},     {"/he|", "/he"}, {"/h|e", "/he"},      {"a /he|lp b", "/help"},
      {"a |b", "b"}, {"a| b", "a"},   {"x\n@do|c", "@doc"}, {"ab |", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.picture);
    Harness h;
    h.Set(c.picture);
    // tokenAtCursor returns begin and end as code point indices into buf, with the end exclusive.
    const auto [b, e] = h.ed.tokenAtCursor();
    EXPECT_EQ(u8(h.ed.buf.substr(b, e - b)), c.want);
  }
}

// Converts to UTF-8 so that failures print readable rows.
std::vector<std::string> rowsOf(const Layout& l) {
  std::vector<std::string> rows;
  for (const auto& r : l.rows) rows.push_back(u8(r));
  return rows;
}

TEST(EditorLayout, Rows) {
  struct Case {
    std::string name;
    int width;
    bool box;
    std::string picture;
    std::vector<std::string> rows;
    int cursorRow, cursorCol;
  };
  // Prompt "› " (two columns). Unframed width 10: 7 columns per row.
  // Framed width 10: inner 6, 4 columns per row.
  const Case kCases[] = {
      {"empty", 10, false, "|", {""}, 0, 0},
      {"exactly full stays on one row", 10, false, "abcdefg|", {"abcdefg"}, 0, 7},
      {"one more starts a row", 10, false, "abcdefgh|", {"abcdefg", "h"}, 1, 1},
      {"cursor before the wrapping character", 10, false, "abcdefg|h", {"abcdefg", "h"}, 0, 7},
      {"line feeds start rows", 10, false, "ab\n|cd", {"ab", "cd"}, 1, 0},
      {"trailing line feed", 10, false, "ab\n|", {"ab", ""}, 1, 0},
      {"framed", 10, true, "abcde|", {"abcd", "e"}, 1, 1},
      {"tiny width: one per row", 3, false, "abc|", {"a", "b", "c"}, 2, 1},
      {"tiny framed width", 1, true, "ab|", {"a", "b"}, 1, 1},
      // Display columns: a wide character takes two and wraps as a whole.
      {"wide", 10, false, "中文字啊|", {"中文字", "啊"}, 1, 2},
      {"wide at the edge", 10, false, "abcdef中|", {"abcdef", "中"}, 1, 2},
      {"wide wider than a row", 3, false, "中|", {"中"}, 0, 2},
      {"combining mark takes no column",
       10,
       false,
       "abcdefge\xcc\x81|",
       {"abcdefg", "e\xcc\x81"},
       1,
       1},
      {"combining mark on a full row", 10, false, "abcdefe\xcc\x81|", {"abcdefe\xcc\x81"}, 0, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ed.width = c.width;
    h.ed.box = c.box;
    h.Set(c.picture);
    // layout() gives each row as code points, plus the cursor's row and display column within the
    // text area. A full row keeps a cursor at its end rather than wrapping it.
    const Layout l = h.ed.layout();
    EXPECT_EQ(rowsOf(l), c.rows);
    EXPECT_EQ(l.cursorRow, c.cursorRow);
    EXPECT_EQ(l.cursorCol, c.cursorCol);
  }
}

// Framed, boxInner is width − 4 = 74 and contentW subtracts the prompt, giving 72. Unframed,
// contentW is width − prompt − 1 = 75.
TEST(EditorLayout, WidthsOfTheReplSettings) {
  Harness h;
  h.ed.width = 78;
  h.ed.box = true;
  EXPECT_EQ(h.ed.promptW, 2);
  EXPECT_EQ(h.ed.boxInner(), 74);
  EXPECT_EQ(h.ed.contentW(), 72);
  h.ed.box = false;
  EXPECT_EQ(h.ed.contentW(), 75);
  // The prompt is measured in display columns too.
  Harness wide("中> ");
  EXPECT_EQ(wide.ed.promptW, 4);
}

// Repeats s n times. Borders need this because "─" is several bytes and cannot go through
// std::string(n, c).
std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(EditorDraw, EmptyFramedPromptExactly) {
  Harness h;
  h.ed.width = 78;
  h.ed.box = true;
  h.ed.frameStyle = "38;5;111";
  h.ed.draw(true);
  const std::string side = "\x1b[38;5;111m│\x1b[0m";
  // Top border of width − 2 dashes, one content row (side, space, prompt, 72 blank columns, space,
  // side), then the bottom border. The cursor then goes up one row to column 4: side 0, space 1,
  // prompt 2–3.
  const std::string want = "\r\x1b[J\x1b[38;5;111m╭" + rep("─", 76) + "╮\x1b[0m" + "\r\n" + side +
                           " › " + std::string(72, ' ') + " " + side + "\r\n" + "\x1b[38;5;111m╰" +
                           rep("─", 76) + "╯\x1b[0m" + "\x1b[1A\r\x1b[4C";
  EXPECT_EQ(h.TakeOutput(), want);
  // Redrawing without a change writes no rows, only the cursor's place.
  h.ed.draw(false);
  EXPECT_EQ(h.TakeOutput(), "\r\x1b[4C");
}

TEST(EditorDraw, UnframedExactly) {
  Harness h;
  h.ed.width = 10;
  h.Set("abcdefgh\nx|y");
  h.ed.draw(true);
  // At width 10 each row holds 7 columns, so "abcdefgh" wraps into "abcdefg" and "h", and
  // continuation rows are indented two spaces. The cursor after x is on row 2, column 2 + 1 = 3.
  EXPECT_EQ(h.TakeOutput(), "\r\x1b[J› abcdefg\r\n  h\r\n  xy\r\x1b[3C");
  EXPECT_EQ(h.ed.cursorScreenRow, 2);
  h.Set("ab|cdefgh\nxy");
  h.ed.draw(false);
  // Up two rows, from row 2 to row 0, then to column 2 + 2.
  EXPECT_EQ(h.TakeOutput(), "\x1b[2A\r\x1b[4C");  // only the cursor moved
  h.Set("abc|defgh\nxy");
  h.ed.handleKey(Key{keyKind::kRune, U'Z'});  // rows 0 and 1 change, row 2 does not
  // Z inserted at column 3 makes row 0 "abcZdef" and pushes "gh" onto row 1. Each changed row is
  // rewritten and cleared to its end, then the cursor goes back to row 0, column 2 + 4 = 6.
  EXPECT_EQ(h.TakeOutput(), "\r› abcZdef\x1b[K\x1b[1B\r  gh\x1b[K\x1b[1A\r\x1b[6C");
}

TEST(EditorDraw, EmptyStyleMeansNoEscapes) {
  Harness h;
  h.ed.width = 20;
  h.ed.box = true;
  // At width 20 there are 18 dashes between the corners; at width 1 both corners remain with none
  // between.
  EXPECT_EQ(h.ed.borderLine("╭", "╮"), "╭" + rep("─", 18) + "╮");
  h.ed.width = 1;
  EXPECT_EQ(h.ed.borderLine("╰", "╯"), "╰╯");
  EXPECT_EQ(styled("", "x"), "x");
  EXPECT_EQ(styled("2", "x"), "\x1b[2mx\x1b[0m");
}

// For each text at width 30 in a frame, every played line must be exactly 30 columns wide, and the
// cursor must sit where its layout position says.
TEST(EditorDraw, FrameStaysAlignedWithWideText) {
  struct Case {
    std::string name;
    std::string picture;
  };
  const Case kCases[] = {
      {"ascii", "hello world|"},
      {"cjk", "你好，世界。这是一行中文文字，用来测试编辑器的边框是否对齐。还有更多的文字在这里|"},
      {"mixed across rows", "abc 中文 def 😀 ghi\n第二行 second line 第二行 second line 第二行|"},
      {"cursor inside wide text", "中文中文中文中文中文中文中文中文|中文中文中文中文中文中文"},
      {"combining",
       "cafe\xcc\x81 e\xcc\x81"
       "e\xcc\x81"
       "e\xcc\x81|"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ed.width = 30;
    h.ed.box = true;
    h.ed.frameStyle = "38;5;111";
    h.Set(c.picture);
    h.ed.draw(true);
    const Screen s = played(h);
    const auto lines = s.Lines();
    for (const std::string& line : lines) {
      EXPECT_EQ(utf8::Width(line), 30) << line;
    }
    // The cursor sits where the text before it ends.
    const Layout l = h.ed.layout();
    // Screen row 1 is the first text row under the top border; columns start after the side, a
    // space and the prompt.
    EXPECT_EQ(s.Row(), 1 + l.cursorRow);
    EXPECT_EQ(s.Col(), 2 + h.ed.promptW + l.cursorCol);
    std::string before;
    const std::string& row = lines[static_cast<size_t>(1 + l.cursorRow)];
    // Columns left of the cursor on its row hold the side, a space, the lead
    // and exactly the characters of the row before the cursor.
    const std::u32string& chars = l.rows[static_cast<size_t>(l.cursorRow)];
    int w = 0;
    for (char32_t ch : chars) {
      if (w >= l.cursorCol) break;
      utf8::Append(before, ch);
      w += utf8::CharWidth(ch);
    }
    EXPECT_THAT(row, HasSubstr(before));
  }
}

// draw(false) without a change must leave the screen exactly as it was. After edits, the played
// screen must equal a fresh full draw of the same buffer, with nothing stale left behind.
TEST(EditorDraw, RedrawWithoutChangeLeavesTheSameScreen) {
  for (bool box : {false, true}) {
    SCOPED_TRACE(box);
    Harness h;
    h.ed.width = 20;
    h.ed.box = box;
    h.Set("first line\nsecond 中文 line that wraps around|\nthird");
    h.ed.draw(true);
    const std::string once = played(h).Text();
    h.ed.draw(false);
    EXPECT_EQ(played(h).Text(), once);
    // And after edits the screen shows only the new text.
    h.ed.handleKey(Key{keyKind::kBackspace});
    h.ed.handleKey(Key{keyKind::kUp});
    h.ed.handleKey(Key{keyKind::kHome});
    const Screen s = played(h);
    Harness fresh;
    fresh.ed.width = 20;
    fresh.ed.box = box;
    fresh.ed.buf = h.ed.buf;
    fresh.ed.pos = h.ed.pos;
    fresh.ed.draw(true);
    EXPECT_EQ(s.Text(), played(fresh).Text());
  }
}

// endLine moves pos to the end and puts the screen cursor on the line below the editor. Framed,
// that is row 4 under the bottom border, at column 0.
TEST(EditorDraw, EndLineLeavesTheEditorAndMovesBelowIt) {
  Harness h;
  h.ed.width = 20;
  h.ed.box = true;
  h.Set("ab|c\nd");
  h.ed.draw(true);
  h.ed.endLine();
  EXPECT_EQ(h.ed.pos, h.ed.buf.size());
  const std::string out = h.out.str();
  EXPECT_TRUE(out.ends_with("\x1b[1B\r\n"));
  const Screen s = played(h);
  EXPECT_THAT(s.Lines(), ElementsAre("╭──────────────────╮", "│ › abc            │",
                                     "│   d              │", "╰──────────────────╯"));
  EXPECT_EQ(s.Row(), 4);
  EXPECT_EQ(s.Col(), 0);

  Harness plain;
  plain.Set("x|");
  plain.ed.draw(true);
  plain.ed.endLine();
  // Unframed, the cursor first goes to the end of the text, column 3, and then to a new line.
  EXPECT_TRUE(plain.out.str().ends_with("\r\x1b[3C\r\n"));
}

// Only a word starting with "/" completes, and it need not be at the start of the text. A single
// match replaces the word and drops the text after it. No match, or a word already complete,
// leaves the text unchanged.
TEST(EditorComplete, SlashCommands) {
  struct Case {
    std::string before;
    std::string after;
  };
  const Case kCases[] = {
      {"/h|", "/help|"},          {"/he| more text", "/help|"},  // text after the word is dropped
      {"say /m|", "say /model|"}, {"/x|", "/x|"},
      {"help|", "help|"},         {"|", "|"},
      {"/help|", "/help|"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.before);
    Harness h;
    h.ed.commands = {"/help", "/model"};
    h.Set(c.before);
    h.ed.handleKey(k(keyKind::kTab));
    EXPECT_EQ(h.Picture(), c.after);
    if (c.after == c.before && c.before != "/help|") {
      EXPECT_EQ(h.TakeOutput(), "") << "nothing is drawn";
    }
  }
}

// Several matches move the output below the editor and list them dimmed on one line, then draw a
// fresh editor under the list. The old drawing stays on screen above.
TEST(EditorComplete, SeveralMatchesAreListedAndTheEditorDrawnBelow) {
  for (bool box : {false, true}) {
    SCOPED_TRACE(box);
    Harness h;
    h.ed.width = 30;
    h.ed.box = box;
    h.ed.commands = {"/help", "/model", "/quit"};
    h.Set("/|");
    h.ed.draw(true);
    h.ed.handleKey(k(keyKind::kTab));
    EXPECT_THAT(h.out.str(), HasSubstr(std::string(box ? "\x1b[1B\r\n" : "\r\n") +
                                       " \x1b[2m/help  /model  /quit\x1b[0m\x1b[K\r\n"));
    EXPECT_EQ(h.Picture(), "/|");
    const auto lines = played(h).Lines();
    if (box) {
      EXPECT_THAT(lines,
                  ElementsAre("╭────────────────────────────╮", "│ › /                        │",
                              "╰────────────────────────────╯", " /help  /model  /quit",
                              "╭────────────────────────────╮", "│ › /                        │",
                              "╰────────────────────────────╯"));
    } else {
      EXPECT_THAT(lines, ElementsAre("› /", " /help  /model  /quit", "› /"));
    }
    // Typing goes on in the new drawing.
    h.ed.handleKey(Key{keyKind::kRune, U'q'});
    // Framed, the new content row is row 5: three rows of the old box, the list, then the new top
    // border. Unframed it is row 2.
    EXPECT_EQ(played(h).Lines()[box ? 5 : 2], box ? "│ › /q                       │" : "› /q");
  }
}

// ---- The "@" chooser from the editor ----

class MdChooserInEditor : public ::testing::Test {
 protected:
  // Two Markdown files whose names differ only in case, in different directories, and one file
  // that is not Markdown.
  void SetUp() override {
    dir.Write("README.md", "x");
    dir.Write("docs/Readme.md", "x");
    dir.Write("docs/notes.txt", "x");
  }
  nimbrel::testing::TempDir dir;
};

TEST_F(MdChooserInEditor, ChoosingReplacesTheLastWordAndRedrawsInPlace) {
  for (bool box : {false, true}) {
    SCOPED_TRACE(box);
    // Down, then Enter: the second match.
    Harness h("› ", "\x1b[B\r");
    h.ed.mdRoot = dir.path();
    h.ed.width = 50;
    h.ed.box = box;
    // The cursor is in an earlier word; the last word is replaced.
    h.Set("look @rea| at this");
    h.ed.draw(true);
    h.ed.handleKey(k(keyKind::kTab));
    // Matching "rea" ignores case, so README.md and docs/Readme.md are both listed, numbered from
    // 1, while notes.txt is not. The choice replaces the text's last word, "this", not the word at
    // the cursor.
    EXPECT_EQ(h.Picture(), "look @rea at @docs/Readme.md|");
    const std::string out = h.out.str();
    EXPECT_THAT(out, HasSubstr("1 README.md"));
    EXPECT_THAT(out, HasSubstr("2 docs/Readme.md"));
    EXPECT_LT(out.find("README.md"), out.find("docs/Readme.md"));
    // Only the editor remains, drawn once, in its old place.
    const auto lines = played(h).Lines();
    if (box) {
      EXPECT_THAT(lines,
                  ElementsAre("╭" + rep("─", 48) + "╮",
                              "│ › look @rea at @docs/Readme.md" + std::string(17, ' ') + "│",
                              "╰" + rep("─", 48) + "╯"));
    } else {
      EXPECT_THAT(lines, ElementsAre("› look @rea at @docs/Readme.md"));
    }
  }
}

TEST_F(MdChooserInEditor, CancelKeepsTheInputAndDrawsTheEditorAgain) {
  Harness h("› ", "q");
  h.ed.mdRoot = dir.path();
  h.ed.width = 50;
  h.Set("see @read|");
  h.ed.draw(true);
  h.ed.handleKey(k(keyKind::kTab));
  EXPECT_EQ(h.Picture(), "see @read|");
  // The scripted "q" leaves the chooser. The played screen shows the old editor, an empty row and
  // the redrawn editor.
  EXPECT_THAT(played(h).Lines(), ElementsAre("› see @read", "", "› see @read"));
}

// When no file matches, the text stays as it was and nothing is written; an empty directory gives
// the same even for a bare "@".
TEST_F(MdChooserInEditor, NothingHappensWithoutMatches) {
  for (std::string word : {"@zzz|", "@nothing.md|"}) {
    Harness h("› ", "\r");
    h.ed.mdRoot = dir.path();
    h.Set(word);
    h.ed.handleKey(k(keyKind::kTab));
    EXPECT_EQ(h.Picture(), word);
    EXPECT_EQ(h.TakeOutput(), "");
  }
  nimbrel::testing::TempDir empty;
  Harness h("› ", "\r");
  h.ed.mdRoot = empty.path();
  h.Set("@|");
  h.ed.handleKey(k(keyKind::kTab));
  EXPECT_EQ(h.TakeOutput(), "");
}

TEST_F(MdChooserInEditor, AtMostTenAreOffered) {
  for (int i = 0; i < 25; ++i) dir.Write("many/f" + std::to_string(100 + i) + ".md", "x");
  Harness h("› ", "q");
  h.ed.mdRoot = dir.path();
  h.Set("@many|");
  h.ed.handleKey(k(keyKind::kTab));
  const std::string out = h.out.str();
  EXPECT_THAT(out, HasSubstr("many/f109.md"));
  // 25 files match. f109 is listed and f110 is not, so only the first ten, f100 to f109, are
  // offered.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("many/f110.md")));
}

TEST_F(MdChooserInEditor, ControlCharactersInNamesAreNotSentToTheTerminal) {
  dir.Write("evil\x1b[2Jname.md", "x");
  Harness h("› ", "\x1b[B\x1b[B\r");
  h.ed.mdRoot = dir.path();
  h.Set("@evil|");
  h.ed.handleKey(k(keyKind::kTab));
  const std::string out = h.out.str();
  // The name contains an escape byte. The listing must not carry the raw sequence, while the text
  // put into the prompt keeps the name unchanged.
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  // The file name itself goes into the prompt unchanged.
  EXPECT_EQ(h.ed.text(), "@evil\x1b[2Jname.md");
  EXPECT_THAT(played(h).Lines(), ElementsAre("› @evil\xef\xbf\xbd[2Jname.md"));
}

}  // namespace
}  // namespace nimbrel::term
