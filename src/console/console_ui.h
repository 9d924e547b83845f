#pragma once
// ConsoleUI is the terminal side of the agent's UI contract: it shows the
// thinking spinner, collects the answer and prints it rendered as Markdown
// (or streams it raw and then replaces it in place), shows reasoning dimmed
// when asked to, and prints tool lines, results, notices and the usage line.
// Streamed answers are shown block by block: a finished Markdown block
// (ended by a blank line or a closing fence) is printed rendered once and
// never touched again; only the block being written is shown raw and
// rewritten in place, and one taller than the screen is held back behind
// the spinner until it ends, so no answer is ever left raw.
// Everything it prints from outside text goes through the output filter;
// only its own colours reach the terminal unfiltered. It does not read input
// and keeps no history.
//
// All operations are called from the thread that runs the turn, one at a
// time. The spinner's animation thread is the only other writer; both write
// through one Writer, and the fragment count is the only value they share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "api/ui.h"
#include "base/text_filter.h"
#include "console/markdown.h"
#include "console/spinner.h"
#include "console/writer.h"

namespace nimbrel::console {

// The size of the terminal behind the output: rows, and columns less two when
// above two; {0, 0} when there is no terminal or its size cannot be read.
struct ScreenSize {
  int Rows = 0;
  int Cols = 0;
};

// What a ConsoleUI is built with besides its output. Tests fake the size and
// the spinner's timing.
struct ConsoleOptions {
  // Reads the size of the terminal behind the output (columns already two
  // fewer than the terminal's); empty when the output is not an
  // operating-system file.
  std::function<ScreenSize()> size;
  std::chrono::nanoseconds spinnerInterval = std::chrono::milliseconds(100);
  spinner::Clock clock;
};

class ConsoleUI : public api::UI {
 public:
  ConsoleUI(std::ostream& out, ConsoleOptions options);
  ~ConsoleUI() override;
  ConsoleUI(const ConsoleUI&) = delete;
  ConsoleUI& operator=(const ConsoleUI&) = delete;

  void StartThinking() override;
  void Thinking(const std::string& text) override;
  void Text(const std::string& text) override;
  void StopThinking() override;
  void ToolCall(const std::string& name, const std::string& args) override;
  void ToolResult(const std::string& name, const std::string& result,
                  const std::optional<Error>& err) override;
  void Notice(const std::string& text) override;
  void Done(std::chrono::nanoseconds elapsed, const backend::Usage* usage) override;
  // Renders what arrived of the answer, ends it with a dim "(interrupted)"
  // line when the user interrupted, and forgets everything of the turn.
  void Failed(bool interrupted) override;
  void PrintMarkdown(const std::string& text) override;
  std::string RenderMarkdown(const std::string& text) override;
  // Flips streaming display; returns true when it is now on.
  bool ToggleStreaming() override;
  // Flips whether reasoning is hidden; returns true when it is now shown.
  bool ToggleReasoning();

  // Read-only views of the state, for the shell and for tests.
  bool Streaming() const { return stream_; }
  bool ReasoningHidden() const { return hideReason_; }
  bool IsTTY() const { return isTTY_; }
  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  bool HasRenderer() const { return md_ != nullptr; }
  const spinner& Spinner() const { return spinner_; }

 private:
  void flushAnswer();
  // Streaming: finds finished blocks in pending_ and prints them rendered.
  void streamText(const std::string& text);
  // Streaming: climbs back over the raw live block and erases it.
  void eraseLive();
  // Streaming: prints `block` rendered (code a tool already showed dropped).
  void printBlock(const std::string& block);
  // Forgets everything collected for the answer.
  void resetAnswer();
  void refreshWidth();
  // Ends a line of shown reasoning: what the filter held back, then "\n".
  void closeReasoning();
  // The width at which the terminal itself wraps raw streamed text.
  int screenWidth() const;

  Writer out_;
  std::unique_ptr<MarkdownRenderer> md_;
  std::string answer_;
  // Streaming state. pending_ is the answer not yet printed rendered (the
  // live block); shown_ is its filtered raw form on screen. scanned_ is how
  // far pending_ was read line by line; inFence_/fence_ say whether that
  // point is inside a fenced code block and its opening marker; split_ is a
  // blank line's end where the block may end, confirmed by what follows.
  std::string pending_;
  std::string shown_;
  size_t echoed_ = 0;  // bytes of pending_ fed to the stream filter
  size_t scanned_ = 0;
  bool inFence_ = false;
  std::string fence_;
  size_t split_ = 0;
  // The live block grew taller than the screen: its raw form is off the
  // screen and the spinner shows progress until the block ends.
  bool liveHidden_ = false;
  OutputFilter streamFilter_;
  OutputFilter reasonFilter_;
  bool stream_ = false;
  bool hideReason_ = true;
  bool isTTY_ = false;
  int rows_ = 0;
  int cols_ = 80;
  bool sawThinking_ = false;
  bool dupOutput_ = false;
  std::function<ScreenSize()> size_;
  spinner spinner_;
};

// A ConsoleUI on `out`. size reads the size of the terminal behind out
// (start-up hands in the terminal's size query); empty when out is not a file.
std::unique_ptr<ConsoleUI> NewConsoleUI(std::ostream& out,
                                        std::function<ScreenSize()> size = nullptr);

// The usage line after an answer, undecorated: "[P prompt / C completion
// tokens / 2.1s · 34% of 32k · 41 tok/s]". The share of the window is left
// out when no window is known, the speed when the server did not time the
// generation.
std::string UsageLine(std::chrono::nanoseconds elapsed, const backend::Usage& usage);

// Writes a diff preview one line at a time, each indented by one space and
// coloured by its start: "+ " green, "- " red, "--- " and "  ..." dim.
void PrintDiff(std::ostream& w, std::string_view unified);

// How many lines the cursor moves down while `text` is printed on a terminal
// `width` columns wide (80 when below 1) that wraps with a pending-wrap
// state. Zero-width characters and SGR sequences take no room; a tab moves to
// the next multiple of eight, at most to the last column.
int displayLines(std::string_view text, int width);

// "1m 5s": whole minutes and the whole seconds left over, truncated.
std::string formatDuration(std::chrono::nanoseconds d);

// Trimmed, line feeds made spaces, cut to at most `max` bytes (at a
// character boundary) followed by "…" when longer.
std::string oneLine(std::string_view text, size_t max);

// One space in front of every non-empty line.
std::string indentLines(std::string_view text);

// Removes fenced and indented code from an answer (the model repeating a tool
// result already shown in full) and collapses the blank lines left behind.
std::string stripDaroBlocks(std::string_view markdown);

}  // namespace nimbrel::console
