/*
 * Drives the choice menu through a LineReader over a FakeTerminal: keys are fed and input closed,
 * then the returned index or error is checked, along with what stays on an 80-column Screen
 * replayed from every byte written. The menu's drawing and erasing are also checked byte for byte
 * through the lower-level menu type. Further tests cover the numbered list used without a
 * terminal, the recursive markdown file finder, and the chooser that offers its results as a menu.
 */
#include "term/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "base/utf8.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "term/fake_terminal.h"
#include "term/line_reader.h"
#include "term/md_chooser.h"
#include "term/screen.h"

namespace nimbrel::term {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Screen;
using ::testing::StartsWith;

// Fixed SGR codes let tests match exact escapes: "37" for the question and options, "38;5;215" for
// the summary's chosen option.
SelectStyle callerStyle() {
  SelectStyle st;
  st.Question = "37";
  st.Option = "37";
  st.Selected = "38;5;215";
  return st;
}

// term is kept as a borrowed pointer taken before the FakeTerminal is moved into the LineReader,
// which owns it; out collects everything so the final screen can be replayed.
class Menu {
 public:
  explicit Menu(bool tty = true) {
    auto t = std::make_unique<FakeTerminal>(tty);
    term = t.get();
    lr = std::make_unique<LineReader>(std::move(t), out);
  }
  // Input is closed before the call, so the menu ends either on a key or at end of input and never
  // blocks the test.
  Result<int> Select(std::string keys, std::vector<std::string> options, int initial = 0,
                     SelectStyle style = callerStyle(),
                     std::optional<std::vector<std::string>> labels = std::nullopt) {
    term->Feed(keys);
    term->CloseInput();
    return lr->SelectLabeled("Pick one:", options, labels, initial, style);
  }
  // Rows still showing after replay; a fully erased menu gives an empty list.
  std::vector<std::string> ScreenLines() {
    Screen s(80);
    s.Play(out.str());
    return s.Lines();
  }

  std::ostringstream out;
  FakeTerminal* term;
  std::unique_ptr<LineReader> lr;
};

// Three options, so up from index 0 wraps to 2 and digits 1 to 3 are valid.
const std::vector<std::string> kThree = {"alpha", "beta", "gamma"};

TEST(MenuKeys, Choices) {
  struct Case {
    std::string name;
    std::string keys;
    int initial;
    int want;  // -1: cancelled
  };
  // Example: "31" moves the highlight to the third option, then to the first, and Enter returns 0;
  // an initial of 5 or -1 is clamped to 0.
  const Case kCases[] = {
      {"enter takes the highlight", "\r", 0, 0},
      {"up wraps to the last", "\x1b[A\r", 0, 2},
      {"down wraps to the first", "\x1b[B\r", 2, 0},
      {"ss3 arrows too", "\x1bOB\x1bOB\r", 0, 2},
      {"a digit only moves the highlight", "2\r", 0, 1},
      {"digits beyond the options are ignored", "4\r", 0, 0},
      {"the last digit wins", "31\r", 0, 0},
      {"initial beyond the options becomes the first", "\r", 5, 0},
      {"negative initial becomes the first", "\r", -1, 0},
      {"other keys are ignored", "x\t\x1b[D\x1b[C\x1b[H\x7f\x1b\r\x1b[3~\r", 1, 1},
      {"a lone escape swallows one byte", "\x1bq\r", 0, 0},
      {"q cancels", "q", 0, -1},
      {"Q cancels", "Q", 0, -1},
      {"ctrl+c cancels", "\x03", 0, -1},
      {"ctrl+d cancels", "\x04", 0, -1},
      {"escape from the keyboard protocol cancels", "\x1b[27u", 0, -1},
      {"keyboard protocol enter selects", "\x1b[B\x1b[13u", 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Menu m;
    // Two bytes per read splits sequences such as ESC [ A across reads, so key decoding must carry
    // partial input over.
    m.term->SetReadChunk(2);
    auto got = m.Select(c.keys, kThree, c.initial);
    if (c.want < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrKind::kSelectCancelled));
      EXPECT_EQ(got.error().Message(), "select: cancelled");
      EXPECT_THAT(m.ScreenLines(), IsEmpty()) << "nothing remains after a cancel";
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_FALSE(m.term->IsRaw());
  }
}

TEST(MenuKeys, EndOfInputErasesAndReturnsTheReadError) {
  Menu m;
  // A down arrow, then end of input: the menu is erased and the read's end-of-input error comes
  // back, not a cancel.
  auto got = m.Select("\x1b[B", kThree);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrKind::kEndOfInput));
  EXPECT_THAT(m.ScreenLines(), IsEmpty());
  EXPECT_FALSE(m.term->IsRaw());
}

TEST(MenuDraw, HighlightRedrawnInPlaceThenOnlyTheSummaryRemains) {
  Menu m;
  m.term->Feed("2");
  // Select blocks waiting for a key, so it runs on another thread; once the "2" is drained the
  // half-finished menu can be inspected.
  auto pending = std::async(std::launch::async,
                            [&] { return m.lr->Select("Pick one:", kThree, 0, callerStyle()); });
  m.term->WaitUntilDrained();
  EXPECT_THAT(m.ScreenLines(), ElementsAre(" Pick one:", "   1 alpha", " ❯ 2 beta", "   3 gamma",
                                           "   [↑/↓] navigate  [Enter] select  [q] cancel"));
  m.term->Feed("\r");
  EXPECT_EQ(pending.get().value(), 1);
  EXPECT_THAT(m.ScreenLines(), ElementsAre(" Pick one: beta"));
  const std::string out = m.out.str();
  EXPECT_THAT(out, StartsWith(std::string(kInputModesOn)));
  EXPECT_THAT(out, EndsWith(" \x1b[37mPick one:\x1b[0m \x1b[38;5;215mbeta\x1b[0m\r\n" +
                            std::string(kInputModesOff)));
  EXPECT_EQ(m.term->RawEntries(), 1);
}

TEST(MenuDraw, ExactLinesWithStyles) {
  std::ostringstream out;
  menu m;
  m.out = &out;
  m.question = "Server:";
  m.options = {"local", "http://host:11434", "https://other"};
  m.style = callerStyle();
  m.style.Url = "38;5;215";
  m.selected = 2;
  // Four body rows plus the question make five rows, which is why erase moves up exactly five
  // before clearing to the end of the screen.
  m.drawMenu();
  EXPECT_EQ(out.str(),
            "\r \x1b[37mServer:\x1b[0m\r\n"
            "\x1b[37m   1 local\x1b[0m\r\n"
            "\x1b[38;5;215m   2 http://host:11434\x1b[0m\r\n"
            "\x1b[38;5;215m ❯ 3 https://other\x1b[0m\r\n"
            "  \x1b[2m [↑/↓] navigate  [Enter] select  [q] cancel\x1b[0m\r\n");
  out.str("");
  m.erase();
  EXPECT_EQ(out.str(), "\x1b[5A\r\x1b[J");
  // Without a Url style, links look like any option; without styles, no escapes.
  out.str("");
  m.style = SelectStyle{};
  m.drawMenu();
  // No escape beginning "\x1b[3" means neither 37 nor 38;5;215 was written.
  EXPECT_EQ(out.str().find("\x1b[3"), std::string::npos);
  EXPECT_THAT(out.str(), HasSubstr("\r\n   2 http://host:11434\r\n"));
}

TEST(MenuDraw, AQuestionWiderThanTheTerminalIsErasedWhole) {
  // An approval question carries the tool's arguments and easily wraps; the
  // erase must climb over every row it took, or a stale copy stays above the
  // summary line.
  Menu m;
  // 40 columns is narrower than the question, so it wraps unless cut.
  m.term->SetWindow(40, 24);
  const std::string question =
      "Allow write_file({\"content\":\"hello world\",\"path\":\"notes/x.txt\"})?";
  m.term->Feed("\r");
  m.term->CloseInput();
  auto got = m.lr->Select(question, kThree, 0, callerStyle());
  ASSERT_TRUE(got.has_value());
  Screen s(40);
  s.Play(m.out.str());
  const std::vector<std::string> lines = s.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), StartsWith(" Allow write_file("));
  EXPECT_THAT(lines.back(), EndsWith("alpha"));
  // The summary is cut to fit one row, so nothing of it wraps.
  EXPECT_EQ(lines.size(), 1u) << "the summary alone, cut to one row";
  EXPECT_LT(utf8::Width(lines.front()), 40);
}

// The window widens while the menu is open: every later draw fits the new
// width, and each erase climbs over exactly what the previous draw took, so
// the lines above the menu (an approval's diff) stay whole.
TEST(MenuDraw, ResizedWindowKeepsWhatIsAboveTheMenu) {
  Menu m;
  m.term->SetWindow(40, 24);
  m.out << "+ diff line one\r\n+ diff line two\r\n";
  // About 169 columns of question, wider than both 40 and 120, so each draw truncates it with an
  // ellipsis at the current width.
  const std::string question = "Allow write_file(" + std::string(150, 'x') + ")?";
  auto pending = std::async(std::launch::async,
                            [&] { return m.lr->Select(question, kThree, 0, callerStyle()); });
  m.term->WaitUntilDrained();
  m.term->SetWindow(120, 24);
  m.term->Feed("\x1b[B");
  m.term->WaitUntilDrained();
  Screen wide(120);
  wide.Play(m.out.str());
  std::vector<std::string> lines = wide.Lines();
  // Two diff lines, the question, three options and the help line.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "+ diff line one");
  EXPECT_EQ(lines[1], "+ diff line two");
  EXPECT_THAT(lines[2], EndsWith("…"));
  EXPECT_GT(utf8::Width(lines[2]), 100) << "the question uses the new width";
  EXPECT_LT(utf8::Width(lines[2]), 120);
  m.term->Feed("\r");
  m.term->CloseInput();
  EXPECT_EQ(pending.get().value(), 1);
  wide = Screen(120);
  wide.Play(m.out.str());
  lines = wide.Lines();
  // After selection only the two diff lines and the one-row summary remain, so each erase matched
  // the rows of the draw before it.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "+ diff line two");
  EXPECT_THAT(lines[2], EndsWith("beta"));
}

TEST(MenuDraw, TwelveOptionsWithPaddedNumbers) {
  std::vector<std::string> opts;
  for (char c = 'a'; c < 'a' + 12; ++c) opts.push_back(std::string(1, c));
  SelectStyle st = callerStyle();
  // Digits 12 pads every number to two columns: "1  a" beside "10 j".
  st.Digits = 12;
  {
    Menu m;
    // 9 picks the ninth; the arrows reach the rest.
    EXPECT_EQ(m.Select("9\r", opts, 0, st).value(), 8);
  }
  {
    Menu m;
    // From index 8, three downs reach 11.
    EXPECT_EQ(m.Select("9\x1b[B\x1b[B\x1b[B\r", opts, 0, st).value(), 11);
  }
  Menu m;
  // Up from the first option wraps to the twelfth, drawn as " ❯ 12 l"; row 0 is the question.
  m.term->Feed("\x1b[A");
  auto pending = std::async(std::launch::async, [&] { return m.lr->Select("Q", opts, 0, st); });
  m.term->WaitUntilDrained();
  const auto lines = m.ScreenLines();
  EXPECT_EQ(lines.at(1), "   1  a");
  EXPECT_EQ(lines.at(10), "   10 j");
  EXPECT_EQ(lines.at(12), " ❯ 12 l");
  m.term->CloseInput();
  // Closing input ends the pending menu with an error.
  EXPECT_FALSE(pending.get().has_value());
}

TEST(MenuSummary, LabelsReplaceTheOptionWhenGiven) {
  {
    Menu m;
    // Down then Enter picks index 1, whose label "always" is printed in the summary instead of
    // "Always".
    auto got = m.Select("\x1b[B\r", {"Yes", "Always", "No"}, 0, callerStyle(),
                        std::vector<std::string>{"yes", "always", "no"});
    EXPECT_EQ(got.value(), 1);
    EXPECT_THAT(m.ScreenLines(), ElementsAre(" Pick one: always"));
  }
  // Fewer labels than options: the option itself.
  Menu m;
  // Up wraps to index 2, which has no label, so the summary shows "gamma".
  auto got = m.Select("\x1b[A\r", kThree, 0, callerStyle(), std::vector<std::string>{"A"});
  EXPECT_EQ(got.value(), 2);
  EXPECT_THAT(m.ScreenLines(), ElementsAre(" Pick one: gamma"));
}

TEST(MenuErrors, NoOptionsAndRawModeFailure) {
  for (bool tty : {true, false}) {
    Menu m(tty);
    // With no options the call fails before anything is written, with or without a terminal.
    auto got = m.Select("1\n", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "select: no options");
    EXPECT_EQ(m.out.str(), "");
  }
  Menu m;
  // A raw-mode failure is returned as is and nothing is drawn.
  m.term->FailRaw(Error("raw mode: bad"));
  auto got = m.Select("\r", kThree);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "raw mode: bad");
  EXPECT_EQ(m.out.str(), "");
}

TEST(SelectPlain, NumberedList) {
  struct Case {
    std::string input;
    int want;  // -1: error
    std::string err;
  };
  // Only the first non-blank character is read, so "12" picks option 1; numbers outside 1 to 3 are
  // rejected and quoted with escaped quotes in the message.
  const Case kCases[] = {
      {"2\n", 1, ""},
      {"  3  \r\n", 2, ""},
      {"12\n", 0, ""},  // only the first character counts
      {"1", 0, ""},     // the last line needs no line feed
      {"4\n", -1, "select: unrecognized choice \"4\""},
      {"x\n", -1, "select: unrecognized choice \"x\""},
      {"0\n", -1, "select: unrecognized choice \"0\""},
      {"\"é\"\n", -1, "select: unrecognized choice \"\\\"é\\\"\""},
      {"\n", -1, "select: empty input"},
      {"   \n", -1, "select: empty input"},
      {"", -1, "EOF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    Menu m(false);
    // The initial index 2 has no effect here: the list is printed the same way and only the typed
    // number decides.
    auto got = m.Select(c.input, kThree, 2);
    if (c.want >= 0) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
    EXPECT_EQ(m.out.str(), " Pick one:\n    1 alpha\n    2 beta\n    3 gamma\n");
    EXPECT_EQ(m.term->RawEntries(), 0);
  }
}

TEST(SelectPlain, PaddedNumbersAndTypeAheadKept) {
  Menu m(false);
  SelectStyle st;
  // Ten options would need two digits, so numbers are padded to two columns even with three
  // options.
  st.Digits = 10;
  m.term->Feed("3\nnext line\n");
  EXPECT_EQ(m.lr->Select("Q", kThree, 0, st).value(), 2);
  EXPECT_EQ(m.out.str(), " Q\n    1  alpha\n    2  beta\n    3  gamma\n");
  // The menu reads only its own line; the rest stays buffered for the next ReadLine.
  EXPECT_EQ(m.lr->ReadLine("").value(), "next line");
}

// ---- Markdown files ----

TEST(FindMdFiles, WalksEverythingAndSorts) {
  nimbrel::testing::TempDir dir;
  dir.Write("b.md", "");
  dir.Write("A.MD", "");
  dir.Write("notes.txt", "");
  dir.Write("readme", "");
  dir.Write(".hidden/x.md", "");
  dir.Write("sub/deep/y.Md", "");
  dir.Write("dir.md/inner.md", "");  // a directory named like a file
  std::filesystem::create_symlink(dir / "sub", dir / "linkdir");
  std::filesystem::create_symlink(dir / "b.md", dir / "link.md");
  // Paths come back relative and sorted by byte, so "A.MD" precedes "b.md"; extensions match in
  // any case, hidden directories are searched, a directory named "dir.md" is not listed, a linked
  // file is listed and the linked directory is not followed.
  EXPECT_THAT(findMdFiles(dir.path()), ElementsAre(".hidden/x.md", "A.MD", "b.md",
                                                   "dir.md/inner.md", "link.md", "sub/deep/y.Md"));
  // A missing root gives an empty list rather than an error.
  EXPECT_THAT(findMdFiles(dir / "missing"), IsEmpty());
}

TEST(FindMdFiles, UnreadableDirectoriesArePassedOver) {
  nimbrel::testing::TempDir dir;
  dir.Write("ok.md", "");
  dir.Write("closed/secret.md", "");
  // The temporary path is opened so the unprivileged user can reach it; only "closed" stays
  // unreadable.
  nimbrel::testing::OpenPathForOthers(dir.path());
  ::chmod((dir / "closed").c_str(), 0);
  // Permission bits do not stop root: list as "nobody" then.
  const auto res = nimbrel::testing::RunUnprivileged([&] {
    std::string names;
    for (const std::string& f : findMdFiles(dir.path())) names += f + ";";
    return names;
  });
  // ran confirms the listing took place as the other user.
  ASSERT_TRUE(res.ran);
  EXPECT_EQ(res.report, "ok.md;");
}

TEST(MdChooser, OffersTheFirstTenAndReturnsTheChoice) {
  nimbrel::testing::TempDir dir;
  // Twelve files, f10 to f21; only the first ten, f10 to f19, are offered.
  for (int i = 0; i < 12; ++i) dir.Write("f" + std::to_string(10 + i) + ".md", "");
  {
    Menu m;
    m.term->Feed("\x1b[A\r");
    // Up from f10 wraps to f19, which proves the menu has ten entries, not twelve.
    EXPECT_EQ(m.lr->MdChooser(dir.path()).value(), "f19.md");  // the tenth, not the twelfth
    EXPECT_THAT(m.ScreenLines(), ElementsAre(" Choose a markdown file: f19.md"));
  }
  {
    // MdRoot wins over the argument.
    nimbrel::testing::TempDir other;
    other.Write("only.md", "");
    Menu m;
    m.lr->MdRoot = other.path();
    m.term->Feed("\r");
    EXPECT_EQ(m.lr->MdChooser(dir.path()).value(), "only.md");
  }
  {
    Menu m;
    m.term->Feed("q");
    // q gives the menu's cancel error unchanged.
    EXPECT_TRUE(m.lr->MdChooser(dir.path()).error().Is(ErrKind::kSelectCancelled));
  }
  {
    nimbrel::testing::TempDir empty;
    Menu m;
    // No markdown files: an empty string comes back and no menu is drawn.
    EXPECT_EQ(m.lr->MdChooser(empty.path()).value(), "");
    EXPECT_EQ(m.out.str(), "");
  }
}

}  // namespace
}  // namespace nimbrel::term
