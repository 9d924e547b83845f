/*
 * Checks ConsoleUI, which shows a model's reasoning, answer, tool calls and results, notices and a
 * closing usage line, together with the layout helpers it uses. ConsoleUITest builds consoles over
 * an ostringstream with an injected size function, an hour-long spinner interval and a clock that
 * stands still, so the output is fixed and the spinner shows only its first frame. Answers are
 * normally held back and printed rendered as Markdown once a block or the turn ends. In streaming
 * mode raw text appears as it arrives and, on a terminal, is rewound and replaced by its rendered
 * form at Done. Further cases check that text from outside is shown in visible form, and that a
 * fast spinner and console calls can share one sink.
 */
#include "console/console_ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "locked_sink.h"
#include "support/temp_dir.h"
#include "term/screen.h"

namespace nimbrel::console {
namespace {

using namespace std::chrono_literals;

// kErase returns to column 0 and clears the line. kFirstFrame is the spinner's first frame at 78
// columns: an erase, then the glyph and word in 256-colour index 215, then the elapsed time and
// token count in dim.
constexpr std::string_view kErase = "\r\x1b[K";
const std::string kFirstFrame =
    "\r\x1b[K \x1b[38;5;215m⠋\x1b[0m \x1b[38;5;215mThinking…\x1b[0m \x1b[2m(0s · 0 tokens)\x1b[0m";

// True when every ESC in s starts an SGR sequence and no other control
// character but line feed and tab is present.
bool onlySafeControls(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\t') continue;
    // An escape is accepted only as '[', digits and semicolons, then 'm'. i jumps to that 'm' so
    // its parameters are not scanned again.
    if (c == 0x1b) {
      size_t j = i + 1;
      if (j >= s.size() || s[j] != '[') return false;
      for (++j; j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';');
           ++j) {
      }
      if (j >= s.size() || s[j] != 'm') return false;
      i = j;
      continue;
    }
    // Any other C0 control and DEL are rejected. Bytes from 0x80 up pass, since UTF-8 text is made
    // of them.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// COLORFGBG is held unset for the fixture's lifetime, so its value in the calling environment
// cannot change the output.
class ConsoleUITest : public ::testing::Test {
 protected:
  // A console on a terminal of rows x (cols + 2); the spinner draws only its
  // first frame (its next tick is an hour away) at a clock that stands still.
  std::unique_ptr<ConsoleUI> onTerminal(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    ConsoleOptions o;
    // size reads rows_ and cols_ on every call, so a test can change them to simulate a resize.
    o.size = [this] { return ScreenSize{rows_, cols_}; };
    o.spinnerInterval = 1h;
    o.clock = [] { return std::chrono::steady_clock::time_point{}; };
    return std::make_unique<ConsoleUI>(out_, std::move(o));
  }
  std::unique_ptr<ConsoleUI> notATerminal() {
    return std::make_unique<ConsoleUI>(out_, ConsoleOptions{});
  }

  // The reference output for an answer at a given width. value() assumes rendering succeeds.
  static std::string rendered(const std::string& md, int width) {
    return NewMarkdownRenderer(width)->Render(md).value();
  }
  std::string out() const { return out_.str(); }

  ::nimbrel::testing::ScopedEnv colors_{"COLORFGBG", nullptr};
  std::ostringstream out_;
  int rows_ = 0;
  int cols_ = 0;
};

// With no size function the console reports no TTY, 0 rows and 80 columns, streaming off and
// reasoning hidden. A size of zeros counts the same, and NewConsoleUI over the string stream is no
// TTY either.
TEST_F(ConsoleUITest, DefaultsWithoutATerminal) {
  auto ui = notATerminal();
  EXPECT_FALSE(ui->Streaming());
  EXPECT_TRUE(ui->ReasoningHidden());
  EXPECT_FALSE(ui->IsTTY());
  EXPECT_EQ(ui->Rows(), 0);
  EXPECT_EQ(ui->Cols(), 80);
  EXPECT_TRUE(ui->HasRenderer());
  // An unreadable size (a pipe) is the same as no terminal.
  ConsoleOptions pipe;
  pipe.size = [] { return ScreenSize{}; };
  auto piped = std::make_unique<ConsoleUI>(out_, std::move(pipe));
  EXPECT_FALSE(piped->IsTTY());
  EXPECT_EQ(piped->Cols(), 80);
  auto fromFd = NewConsoleUI(out_);
  EXPECT_FALSE(fromFd->IsTTY());
}

// Each toggle returns the state after the flip and writes nothing.
TEST_F(ConsoleUITest, TogglesReturnTheNewState) {
  auto ui = notATerminal();
  EXPECT_TRUE(ui->ToggleReasoning());  // reasoning now shown
  EXPECT_FALSE(ui->ReasoningHidden());
  EXPECT_FALSE(ui->ToggleReasoning());
  EXPECT_TRUE(ui->ToggleStreaming());  // streaming now on
  EXPECT_FALSE(ui->ToggleStreaming());
  EXPECT_EQ(out(), "");
}

// Off a terminal, StartThinking starts no spinner and hidden reasoning is dropped. The answer is
// buffered, so nothing appears until Done prints the rendered answer and a line feed, with no
// usage line because none is given.
TEST_F(ConsoleUITest, NotATerminalShowsNoSpinnerAndDropsHiddenReasoning) {
  auto ui = notATerminal();
  ui->StartThinking();
  EXPECT_FALSE(ui->Spinner().Active());
  ui->Thinking("Waiting for backend ...");
  ui->Thinking("pondering");
  ui->Text("Hello **there**");
  ui->StopThinking();
  EXPECT_EQ(out(), "");
  ui->Done(3s, nullptr);
  EXPECT_EQ(out(), rendered("Hello **there**", 80) + "\n");
}

// Shown reasoning is written as it arrives, each fragment in its own dim span, and the answer
// starts on a new line after it.
TEST_F(ConsoleUITest, ShownReasoningIsDimAndTheAnswerStartsBelowIt) {
  auto ui = notATerminal();
  ui->ToggleReasoning();
  ui->StartThinking();
  ui->Thinking("let me");
  ui->Thinking(" think");
  ui->Text("Hi");
  ui->Text(" there");
  ui->Done(1s, nullptr);
  EXPECT_EQ(out(), "\x1b[2mlet me\x1b[0m\x1b[2m think\x1b[0m\n" + rendered("Hi there", 80) + "\n");
}

// Done moves back to where the raw text began and clears to the end of the screen (ESC[J) before
// printing the rendered form. Raw text that stayed on one line needs only a carriage return, while
// ESC[nF moves up n lines. "hello\n**world**" needs 1. On the 80-column terminal, 81 x's wrap once
// and the line feed adds one more, giving 2.
TEST_F(ConsoleUITest, StreamedAnswerIsReplacedByItsRenderedForm) {
  struct Case {
    std::string name;
    std::vector<std::string> fragments;
    std::string rewind;
  };
  const Case kCases[] = {
      {"one line uses a carriage return", {"just ", "one line"}, "\r"},
      {"two lines go one line up", {"hello\n", "**world**"}, "\x1b[1F"},
      {"wrapped line counts", {std::string(81, 'x'), "\nend"}, "\x1b[2F"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    auto ui = onTerminal(24, 78);
    ui->ToggleStreaming();
    std::string all;
    for (const std::string& f : c.fragments) {
      ui->Text(f);
      all += f;
    }
    EXPECT_EQ(out(), all);
    ui->Done(1s, nullptr);
    EXPECT_EQ(out(), all + c.rewind + "\x1b[J" + rendered(all, 78) + "\n");
  }
}

TEST_F(ConsoleUITest, StreamWithoutATerminalPrintsOnlyRenderedBlocks) {
  // A pipe cannot be rewritten: each block appears once, rendered.
  auto ui = notATerminal();
  ui->ToggleStreaming();
  // A blank line ends a block: "**one**\n\n" is printed rendered at once, while "tw" waits until
  // Done renders "two".
  ui->Text("**one**\n\ntw");
  EXPECT_EQ(out(), rendered("**one**\n\n", 80));
  ui->Text("o");
  ui->Done(1s, nullptr);
  EXPECT_EQ(out(), rendered("**one**\n\n", 80) + rendered("two", 80) + "\n");
}

TEST_F(ConsoleUITest, StreamOnTerminalStopsTheSpinnerAndCountsAtTheRealWidth) {
  // The terminal is 10 columns wide, the layout width 8: ten characters fill
  // one terminal line exactly, so the rewrite stays on that line.
  auto ui = onTerminal(24, 8);
  ui->ToggleStreaming();
  ui->StartThinking();
  // Ten characters on a ten-column terminal leave the wrap pending, so Done rewinds with a
  // carriage return alone.
  ui->Text("0123456789");
  EXPECT_FALSE(ui->Spinner().Active());
  ui->Done(1s, nullptr);
  // Ten columns leave room for the word only, cut.
  const std::string narrowFrame = "\r\x1b[K \x1b[38;5;215m⠋\x1b[0m \x1b[38;5;215mThink…\x1b[0m";
  EXPECT_EQ(out(), narrowFrame + std::string(kErase) + "0123456789\r\x1b[J" +
                       rendered("0123456789", 8) + "\n");
}

// Four line feeds on a five-row screen would need ESC[4F, and such a block is too tall to rewrite:
// it is erased, the spinner comes back, and the block is shown only rendered at Done. On the
// second pass, three lines need ESC[2F and are shown raw, then rewritten.
TEST_F(ConsoleUITest, LiveBlockTallerThanTheScreenIsHeldBackThenRendered) {
  auto ui = onTerminal(5, 78);
  ui->ToggleStreaming();
  ui->StartThinking();
  ui->Text("1\n2\n3\n4\n5");  // four line feeds on a five-line screen
  // The raw block goes and the spinner stands in for it.
  EXPECT_EQ(out(),
            kFirstFrame + std::string(kErase) + "1\n2\n3\n4\n5" + "\x1b[4F\x1b[J" + kFirstFrame);
  EXPECT_TRUE(ui->Spinner().Active());
  ui->Text("\n6");
  ui->Done(1s, nullptr);
  EXPECT_THAT(out(),
              ::testing::EndsWith(std::string(kErase) + rendered("1\n2\n3\n4\n5\n6", 78) + "\n"));

  // One line less fits and is rewritten.
  out_.str("");
  ui->Text("1\n2\n3");
  ui->Done(1s, nullptr);
  EXPECT_EQ(out(), "1\n2\n3\x1b[2F\x1b[J" + rendered("1\n2\n3", 78) + "\n");
}

// Whatever the chunking, a streamed answer ends on screen exactly as its
// blocks rendered one after the other: nothing raw stays, nothing is doubled,
// and blank lines inside a fenced block or before an indented line do not
// end the block.
TEST_F(ConsoleUITest, StreamedBlocksEndTheSameForEveryChunking) {
  const std::string answer =
      "# Title\n\nSome **bold** text\nover two lines.\n\n```\ncode\n\nmore code\n```\n\n"
      "- item\n\n    indented part\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nLast *one*.";
  const std::vector<std::string> blocks = {"# Title\n\n",
                                           "Some **bold** text\nover two lines.\n\n",
                                           "```\ncode\n\nmore code\n```\n\n",
                                           "- item\n\n    indented part\n\n",
                                           "| a | b |\n|---|---|\n| 1 | 2 |\n\n",
                                           "Last *one*."};
  // The terminal turns each line feed into CR LF (its output processing).
  const auto onlcr = [](const std::string& in) {
    std::string o;
    for (char c : in) o += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return o;
  };
  // want is each block rendered on its own at 78 columns and played on an 80-column emulated
  // screen, followed by Done's line feed.
  term::testing::Screen want(80);
  for (const std::string& b : blocks) want.Play(onlcr(rendered(b, 78)));
  want.Play("\r\n");

  // The chunkings are the whole answer at once, one byte at a time, and every two-way split at
  // offsets 1, 8, 15 and so on.
  std::vector<std::vector<std::string>> chunkings = {{answer}};
  std::vector<std::string> bytes;
  for (char c : answer) bytes.emplace_back(1, c);
  chunkings.push_back(bytes);
  for (size_t cut = 1; cut < answer.size(); cut += 7) {
    chunkings.push_back({answer.substr(0, cut), answer.substr(cut)});
  }
  for (const auto& chunks : chunkings) {
    SCOPED_TRACE(chunks.size() == 2 ? "cut at " + std::to_string(chunks[0].size())
                                    : std::to_string(chunks.size()) + " chunks");
    out_.str("");
    auto ui = onTerminal(40, 78);
    ui->ToggleStreaming();
    for (const std::string& c : chunks) ui->Text(c);
    ui->Done(1s, nullptr);
    term::testing::Screen got(80);
    got.Play(onlcr(out()));
    // Only the final screen text is compared, so the rewinds and clears may differ between
    // chunkings.
    EXPECT_EQ(got.Text(), want.Text());
  }
}

// A failed or interrupted turn ends what was shown and leaves nothing behind
// for the next answer, streamed or not.
TEST_F(ConsoleUITest, FailedTurnEndsTheAnswerAndForgetsIt) {
  const std::string kInterrupted = "\n \x1b[2m(interrupted)\x1b[0m\n";
  for (const bool stream : {false, true}) {
    for (const bool interrupted : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "stream " << stream << " interrupted " << interrupted);
      out_.str("");
      auto ui = onTerminal(24, 78);
      if (stream) ui->ToggleStreaming();
      // An unfinished table row; the check at the end shows it never reappears with the next
      // answer.
      ui->Text("| a |\n|---|\n| word17");
      ui->Failed(interrupted);
      // Failed(true) ends the output with the dim "(interrupted)" line, and Failed(false) must
      // not.
      EXPECT_EQ(out().ends_with(kInterrupted), interrupted);
      out_.str("");
      ui->Text("You said: hello");
      ui->Done(1s, nullptr);
      EXPECT_EQ(out().find("word17"), std::string::npos) << out();
      EXPECT_THAT(out(), ::testing::EndsWith(rendered("You said: hello", 78) + "\n"));
    }
  }
}

// Each Thinking and Text call counts as one token on the spinner, hidden reasoning included,
// giving 4. Output stays at the first frame until Done erases it and prints the rendered answer
// and the usage line, where 65900ms shows as "1m 5s".
TEST_F(ConsoleUITest, SpinnerCountsFragmentsAndNothingShowsUntilTheFlush) {
  auto ui = onTerminal(24, 78);
  EXPECT_TRUE(ui->IsTTY());
  ui->StartThinking();
  EXPECT_TRUE(ui->Spinner().Active());
  ui->Thinking("Waiting for backend ...");
  ui->Thinking("hidden reasoning");
  ui->Text("The ");
  ui->Text("answer.");
  EXPECT_EQ(ui->Spinner().Tokens(), 4);
  EXPECT_EQ(out(), kFirstFrame);
  const backend::Usage usage{12, 7};
  ui->Done(65900ms, &usage);
  EXPECT_FALSE(ui->Spinner().Active());
  EXPECT_EQ(out(), kFirstFrame + std::string(kErase) + rendered("The answer.", 78) +
                       "\n \x1b[2m[12 prompt / 7 completion tokens / 1m 5s]\x1b[0m\n");
}

// StopThinking writes an erase only while a spinner runs, so the first call and the repeated call
// add nothing.
TEST_F(ConsoleUITest, StopThinkingErasesOnlyARunningSpinner) {
  auto ui = onTerminal(24, 78);
  ui->StopThinking();
  EXPECT_EQ(out(), "");
  ui->StartThinking();
  ui->StopThinking();
  ui->StopThinking();
  EXPECT_EQ(out(), kFirstFrame + std::string(kErase));
  // With reasoning shown there is no spinner at all.
  out_.str("");
  ui->ToggleReasoning();
  ui->StartThinking();
  EXPECT_FALSE(ui->Spinner().Active());
  EXPECT_EQ(out(), "");
}

// A tool call first flushes the pending answer, rendered. The arguments are re-emitted as compact
// JSON, here with a placed before b, the number kept as written (1.50), and < and & left
// unescaped.
TEST_F(ConsoleUITest, ToolLineFlushesTheAnswerAndShowsCompactArguments) {
  auto ui = notATerminal();
  ui->Text("Let me look.");
  ui->ToolCall("edit_file", "{\"b\": 1.50,\n \"a\": \"<tag> & more\"}");
  EXPECT_EQ(out(), rendered("Let me look.", 80) +
                       "\n \x1b[38;5;215m⚙\x1b[0m \x1b[38;5;215medit_file\x1b[0m "
                       "\x1b[2m{\"a\":\"<tag> & more\",\"b\":1.50}\x1b[0m\n");
}

// Compact arguments are cut to 120 bytes plus an ellipsis. Text that is not JSON is shown as
// received except that each line feed becomes a space, so "\n  " turns into three spaces. Empty
// arguments show nothing.
TEST_F(ConsoleUITest, ToolArgumentsAreCutAndInvalidOnesShownAsReceived) {
  struct Case {
    std::string args;
    std::string shown;
  };
  const std::string longValue(200, 'v');
  const Case kCases[] = {
      {"{\"path\":\"" + longValue + "\"}", ("{\"path\":\"" + longValue).substr(0, 120) + "…"},
      {"{oops\n  not json", "{oops   not json"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    out_.str("");
    auto ui = notATerminal();
    ui->ToolCall("run_bash", c.args);
    EXPECT_EQ(out(), "\n \x1b[38;5;215m⚙\x1b[0m \x1b[38;5;215mrun_bash\x1b[0m \x1b[2m" + c.shown +
                         "\x1b[0m\n");
  }
}

// A one-line result follows the check mark, with trailing line feeds dropped and a cut at 200
// characters plus an ellipsis. A result of several lines starts on the next line with each line
// indented one space, and blank lines stay empty. An error replaces the result with a red cross
// and the error's message.
TEST_F(ConsoleUITest, ToolResultLines) {
  const std::string kCheck = " \x1b[32m✓\x1b[0m";
  struct Case {
    std::string name;
    std::string result;
    std::optional<Error> err;
    std::string want;
  };
  const Case kCases[] = {
      {"one line", "wrote 12 bytes\n\n", std::nullopt, kCheck + " wrote 12 bytes\n"},
      {"empty", "", std::nullopt, kCheck + " \n"},
      {"long line is cut", std::string(250, 'x'), std::nullopt,
       kCheck + " " + std::string(200, 'x') + "…\n"},
      {"several lines", "a\nb\n", std::nullopt, kCheck + "\n a\n b\n"},
      {"blank lines stay empty", "a\n\n  b\n", std::nullopt, kCheck + "\n a\n\n   b\n"},
      {"error", "ignored", Error("unknown tool \"nope\""),
       " \x1b[31m✗\x1b[0m unknown tool \"nope\"\n"},
      {"denied", "", Error("denied by user"), " \x1b[31m✗\x1b[0m denied by user\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    auto ui = notATerminal();
    ui->ToolResult("read_file", c.result, c.err);
    EXPECT_EQ(out(), c.want);
  }
}

// After a tool result, the next answer loses its fenced and indented code when flushed, here by
// the tool call. The answer after that is printed in full, so the mark applies to one answer only.
TEST_F(ConsoleUITest, FullToolOutputDropsCodeFromTheNextAnswerOnly) {
  auto ui = notATerminal();
  ui->ToolResult("read_file", "package main\nfunc main() {}\n", std::nullopt);
  out_.str("");
  const std::string answer =
      "Here it is:\n\n```go\npackage main\nfunc main() {}\n```\n\n    indented copy\n\nDone.";
  ui->Text(answer);
  ui->ToolCall("list_dir", "{}");
  const std::string toolLine =
      "\n \x1b[38;5;215m⚙\x1b[0m \x1b[38;5;215mlist_dir\x1b[0m \x1b[2m{}\x1b[0m\n";
  EXPECT_EQ(out(), rendered("Here it is:\n\nDone.", 80) + toolLine);

  out_.str("");
  ui->Text(answer);
  ui->Done(1s, nullptr);
  EXPECT_EQ(out(), rendered(answer, 80) + "\n");
}

// Done clears that mark even when no answer text came, so the following answer keeps its code
// block.
TEST_F(ConsoleUITest, DoneClearsTheDuplicateMarkEvenWithoutAnswer) {
  auto ui = notATerminal();
  ui->ToolResult("read_file", "a\nb", std::nullopt);
  ui->Done(1s, nullptr);
  out_.str("");
  ui->Text("```\ncode\n```");
  ui->Done(1s, nullptr);
  EXPECT_EQ(out(), rendered("```\ncode\n```", 80) + "\n");
}

TEST_F(ConsoleUITest, NoticeIsADimBullet) {
  auto ui = notATerminal();
  ui->Notice("compacted 12 messages");
  EXPECT_EQ(out(), "\n \x1b[2m• compacted 12 messages\x1b[0m\n");
}

// Done with no usage prints only a line feed. With usage it adds the dim bracketed line, where 3s
// shows as "0m 3s".
TEST_F(ConsoleUITest, DoneWithoutUsagePrintsOnlyALineFeed) {
  auto ui = notATerminal();
  ui->Done(2s, nullptr);
  EXPECT_EQ(out(), "\n");
  out_.str("");
  const backend::Usage usage{1, 2};
  ui->Done(3s, &usage);
  EXPECT_EQ(out(), "\n \x1b[2m[1 prompt / 2 completion tokens / 0m 3s]\x1b[0m\n");
}

// The size is read again at Done: the held text is rendered at 38 columns, and Rows and Cols
// report the new values. A reading of zero columns is ignored, and the console stays a TTY.
TEST_F(ConsoleUITest, ResizedTerminalTakesEffectAtTheNextFlush) {
  auto ui = onTerminal(24, 78);
  const std::string text =
      "A paragraph long enough to wrap differently at thirty-eight columns than at seventy-eight.";
  ui->Text(text);
  cols_ = 38;
  rows_ = 30;
  ui->Done(1s, nullptr);
  EXPECT_EQ(ui->Cols(), 38);
  EXPECT_EQ(ui->Rows(), 30);
  EXPECT_EQ(out(), rendered(text, 38) + "\n");
  // A size that cannot be read leaves everything as it was.
  cols_ = 0;
  ui->Done(1s, nullptr);
  EXPECT_EQ(ui->Cols(), 38);
  EXPECT_TRUE(ui->IsTTY());
}

// Both use the current width, 80 off a terminal, and PrintMarkdown adds no line feed of its own.
TEST_F(ConsoleUITest, RenderAndPrintMarkdown) {
  auto ui = notATerminal();
  EXPECT_EQ(ui->RenderMarkdown("# Title"), rendered("# Title", 80));
  ui->PrintMarkdown("- item");
  EXPECT_EQ(out(), rendered("- item", 80));
}

// Outside text reaches the terminal only through the filter: an OSC 52
// clipboard write, a cursor move, a screen clear or a title change arrives
// in visible form wherever it comes from.
TEST_F(ConsoleUITest, OutsideTextIsNeutralisedEverywhere) {
  const std::string evil =
      "x\x1b]52;c;cm0gLXJmIH4=\x07\x1b[2A\x1b[2J\x1b]0;t\x07\x9b"
      "1m";
  auto ui = notATerminal();
  ui->ToolResult("run_bash", "ok " + evil, std::nullopt);
  EXPECT_EQ(out(),
            " \x1b[32m✓\x1b[0m ok x^[]52;c;cm0gLXJmIH4=^G^[[2A^[[2J^[]0;t^G\xef\xbf\xbd"
            "1m\n");
  ui->ToolResult("run_bash", "line one\n" + evil + "\n", std::nullopt);
  ui->ToolResult("run_bash", "", Error("failed: " + evil));
  ui->ToolCall("name" + evil, "{\"cmd\":\"" + evil + "\"}");
  ui->ToolCall("bad", evil);
  ui->Notice(evil);
  ui->ToggleReasoning();
  ui->Thinking(evil);
  ui->Text("answer " + evil + "\n\n```\n" + evil + "\n```\n[link](http://a/" + evil + ")");
  ui->Done(1s, nullptr);
  ui->ToggleStreaming();
  ui->Text("streamed " + evil.substr(0, 3));
  ui->Text(evil.substr(3));
  ui->Done(1s, nullptr);
  ui->PrintMarkdown(evil);
  // Drop the rewrite sequences the console writes itself, then check.
  std::string all = out();
  // Only the sequences the console emits for rewinding are removed, so everything left must pass
  // the check above. The clipboard sequence must still be there in caret form, which shows it
  // reached the output as visible text.
  for (std::string_view own : {"\x1b[J", "\r", "\x1b[1F", "\x1b[2F", "\x1b[3F"}) {
    for (size_t p = all.find(own); p != std::string::npos; p = all.find(own)) {
      all.erase(p, own.size());
    }
  }
  EXPECT_TRUE(onlySafeControls(all)) << all;
  EXPECT_NE(all.find("^[]52;c;cm0gLXJmIH4=^G"), std::string::npos);
}

// With a one-millisecond spinner interval, frames may be written between the console's own calls.
// The snapshot must hold a notice and end with the last turn's fifty 'a' fragments rendered plus a
// line feed, so no frame follows Done.
TEST_F(ConsoleUITest, SpinnerAndConsoleShareTheOutputSafely) {
  lockedSink sink;
  ConsoleOptions o;
  o.size = [] { return ScreenSize{24, 78}; };
  o.spinnerInterval = 1ms;
  ConsoleUI ui(sink, std::move(o));
  for (int turn = 0; turn < 5; ++turn) {
    ui.StartThinking();
    for (int i = 0; i < 50; ++i) {
      ui.Thinking("r");
      ui.Text("a");
      if (i % 10 == 0) ui.Notice("note");
      std::this_thread::sleep_for(100us);
    }
    ui.Done(1s, nullptr);
  }
  const std::string all = sink.Snapshot();
  EXPECT_NE(all.find("• note"), std::string::npos);
  // The last thing written is the answer and the closing line feed, never a
  // frame.
  EXPECT_TRUE(all.ends_with(NewMarkdownRenderer(78)->Render(std::string(50, 'a')).value() + "\n"));
}

// Each line gets a one-space indent and a colour chosen by how it starts: "---" and "  ..." are
// dim, "- " is red, "+ " is green, and anything else is plain, including "-" with no space after
// it. Control characters are shown in caret form, and the trailing empty lines are dropped.
TEST(PrintDiff, ColoursLinesByTheirStart) {
  std::ostringstream out;
  PrintDiff(out,
            "--- a.go\n  ...\n  keep\n- old\n+ new\n+ \x1b]52;c;eA==\x07\n-not a removal\n\n\n");
  EXPECT_EQ(out.str(),
            " \x1b[2m--- a.go\x1b[0m\n"
            " \x1b[2m  ...\x1b[0m\n"
            "   keep\n"
            " \x1b[31m- old\x1b[0m\n"
            " \x1b[32m+ new\x1b[0m\n"
            " \x1b[32m+ ^[]52;c;eA==^G\x1b[0m\n"
            " -not a removal\n");
}

// The count is cursor moves down, not lines shown: a line that exactly fills the width leaves the
// wrap pending and counts 0 until another character or a line feed arrives. Wide characters take
// two columns and wrap whole: on 5 columns two of them take 4, so the third moves down. Tabs
// advance in steps of 8 but stop at the last column, a carriage return goes back to column 0, and
// width 0 is treated as 80.
TEST(DisplayLines, CountsCursorMovesWithPendingWrap) {
  struct Case {
    std::string text;
    int width;
    int want;
  };
  const Case kCases[] = {
      {"", 10, 0},
      {"short", 10, 0},
      {"a\nb", 10, 1},
      {"a\n", 10, 1},
      {"\n\n\n", 10, 3},
      {std::string(10, 'x'), 10, 0},         // fills the line, wrap pending
      {std::string(10, 'x') + "\n", 10, 1},  // exactly width then a line feed: one line
      {std::string(11, 'x'), 10, 1},         // width + 1: one line down
      {std::string(20, 'x'), 10, 1},
      {std::string(21, 'x'), 10, 2},
      {"東京都", 5, 1},  // the third wide character does not fit
      {"ab東京", 6, 0},
      {"abc東京", 6, 1},
      {"e\xcc\x81\xcc\x81", 1, 0},  // combining marks take no room
      {"\xff\xfe", 1, 1},           // invalid bytes count one column each
      {"\x1b[31m" + std::string(10, 'x') + "\x1b[0m", 10, 0},  // colours take no room
      {"\t\tx", 10, 0},                                        // tabs stop at the last column
      {"\t\t\txy", 20, 1},
      {"a\rb", 10, 0},
      {std::string(81, 'x'), 0, 1},  // width 0 means 80
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " at " + std::to_string(c.width));
    EXPECT_EQ(displayLines(c.text, c.width), c.want);
  }
}

// Seconds are truncated, so 65.9s gives "1m 5s", and minutes never roll into hours, so 7260s gives
// "121m 0s".
TEST(FormatDuration, MinutesAndSecondsTruncated) {
  EXPECT_EQ(formatDuration(65900ms), "1m 5s");
  EXPECT_EQ(formatDuration(3s), "0m 3s");
  EXPECT_EQ(formatDuration(0s), "0m 0s");
  EXPECT_EQ(formatDuration(3599999ms), "59m 59s");
  EXPECT_EQ(formatDuration(7260s), "121m 0s");
}

// Ends are trimmed, each line feed becomes a space, and tabs and inner carriage returns stay. max
// counts bytes before the ellipsis, and a cut never splits a character: each of the three
// characters takes 3 bytes, so a max of 4 keeps one.
TEST(OneLine, TrimsJoinsAndCuts) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const Case kCases[] = {
      {"  hello \n", 10, "hello"},
      {"a\nb\nc", 10, "a b c"},
      {"tab\there\r", 20, "tab\there"},
      {"a\r\nb", 10, "a\r b"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven chr!", 10, "eleven chr…"},
      {"日本語", 4, "日…"},  // never cuts inside a character
      {"", 5, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(oneLine(c.text, c.max), c.want);
  }
}

// One space goes in front of each non-empty line. Empty lines and a final line feed are left as
// they are.
TEST(IndentLines, IndentsNonEmptyLines) {
  EXPECT_EQ(indentLines("a\n\nb"), " a\n\n b");
  EXPECT_EQ(indentLines(""), "");
  EXPECT_EQ(indentLines("x\n"), " x\n");
  EXPECT_EQ(indentLines("  y"), "   y");
}

// Fenced blocks are removed: ``` or ~~~, closed only by the same marker, indentation allowed, and
// an unclosed fence runs to the end. Lines indented by four spaces or a tab are removed too. Blank
// runs then collapse to one and the result is trimmed at both ends. Three leading spaces do not
// make code, though the trim still strips them.
TEST(StripDaroBlocks, RemovesRepeatedCode) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"no code", "Just text.\nMore.", "Just text.\nMore."},
      {"fenced block", "Before:\n\n```go\nx := 1\n```\n\nAfter.", "Before:\n\nAfter."},
      {"tilde fence", "a\n~~~\ncode\n~~~\nb", "a\nb"},
      {"fence closes only on its own marker", "a\n```\n~~~\nstill code\n```\nb", "a\nb"},
      {"indented fence lines", "a\n  ```\n  code\n  ```\nb", "a\nb"},
      {"indented code", "a\n    code\n\tcode\nb", "a\nb"},
      {"blank runs collapse", "a\n\n\n\nb", "a\n\nb"},
      {"leading blanks dropped", "\n\n  \na", "a"},
      {"trailing blanks trimmed", "a\n\n\n", "a"},
      {"unterminated fence swallows the rest", "a\n```\nb\nc", "a"},
      {"only code", "```\nx\n```", ""},
      {"three spaces stay", "   three\nb", "three\nb"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripDaroBlocks(c.in), c.want);
  }
}

}  // namespace
}  // namespace nimbrel::console

namespace nimbrel::console {
namespace {

// The prompt share is truncated: 11150 of 32768 is 34%, 450 of 512 is 87%, and 9000 of 8192 is
// 109%. Power-of-two windows are divided by 1024 (32768 gives 32k), other windows by 1000 and
// rounded (12600 gives 13k), and 512 is shown as is. Speed is completion tokens over eval time,
// rounded: 82 in 2s is 41, and 5 in about 1.745s is 3. It is left out when no tokens were
// generated or no eval time is known.
TEST(UsageLine, AddsTheShareOfTheWindowAndTheSpeedWhenKnown) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    backend::Usage usage;
    std::string want;
  };
  const Case kCases[] = {
      {"nothing extra known",
       {.PromptTokens = 12, .CompletionTokens = 7},
       "[12 prompt / 7 completion tokens / 0m 2s]"},
      {"a power-of-two window and a speed",
       {.PromptTokens = 11150, .CompletionTokens = 82, .EvalDuration = 2s, .Window = 32768},
       "[11150 prompt / 82 completion tokens / 0m 2s · 34% of 32k · 41 tok/s]"},
      {"a round-thousands window",
       {.PromptTokens = 64000, .CompletionTokens = 1, .Window = 128000},
       "[64000 prompt / 1 completion tokens / 0m 2s · 50% of 128k]"},
      {"an odd window, shown rounded",
       {.PromptTokens = 100, .CompletionTokens = 1, .Window = 12600},
       "[100 prompt / 1 completion tokens / 0m 2s · 0% of 13k]"},
      {"a tiny window",
       {.PromptTokens = 450, .CompletionTokens = 1, .Window = 512},
       "[450 prompt / 1 completion tokens / 0m 2s · 87% of 512]"},
      {"the speed alone, rounded",
       {.PromptTokens = 10, .CompletionTokens = 5, .EvalDuration = 1745010230ns},
       "[10 prompt / 5 completion tokens / 0m 2s · 3 tok/s]"},
      {"no tokens generated: no speed",
       {.PromptTokens = 10, .CompletionTokens = 0, .EvalDuration = 1s},
       "[10 prompt / 0 completion tokens / 0m 2s]"},
      {"a count past the window is shown as it is",
       {.PromptTokens = 9000, .CompletionTokens = 1, .Window = 8192},
       "[9000 prompt / 1 completion tokens / 0m 2s · 109% of 8k]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UsageLine(2s, c.usage), c.want);
  }
}

}  // namespace
}  // namespace nimbrel::console
