#pragma once
// LineReader is the one object through which the program reads from the
// user: the framed multi-line prompt editor on a terminal (plain lines
// otherwise), and the arrow-key menus (numbered lists otherwise). The terminal
// is in raw mode only inside ReadLine and a menu.
//
// This header is the surface other folders rely on; the implementation may
// add members but keeps these signatures.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "term/history.h"
#include "term/terminal.h"

namespace nimbrel::term {

class Terminal;

// Colours of a menu, as SGR parameter texts without ESC[ and m.
struct SelectStyle {
  std::string Question;
  std::string Option;
  std::string Selected;
  std::string Url;  // options containing "://" when not highlighted; empty: Option
  int Digits = 0;   // largest number shown; sets the number column's width
};

// The error a menu returns when the user cancels: "select: cancelled", with
// the kSelectCancelled identity.
Error ErrSelectCancelled();

class LineReader {
 public:
  // in: the input descriptor (a terminal or not); out: where everything is
  // written (on a terminal, the same terminal).
  LineReader(int inFd, std::ostream& out);
  // Over any terminal (a fake in tests); the reader owns it.
  LineReader(std::unique_ptr<Terminal> terminal, std::ostream& out);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads one prompt. End of input gives an error with kEndOfInput.
  Result<std::string> ReadLine(const std::string& prompt);

  Result<int> Select(const std::string& question, const std::vector<std::string>& options,
                     int initial, const SelectStyle& style);
  // labels, when given, are what the summary line shows for the chosen index.
  Result<int> SelectLabeled(const std::string& question, const std::vector<std::string>& options,
                            const std::optional<std::vector<std::string>>& labels, int initial,
                            const SelectStyle& style);
  Result<std::string> MdChooser(const std::string& root);

  bool IsTTY() const;

  // Asks the terminal for its background colour and waits at most `wait` for
  // the answer: true for dark, false for light, empty when no terminal or no
  // answer. Keys typed meanwhile are kept for the next read.
  std::optional<bool> BackgroundIsDark(std::chrono::milliseconds wait);

  // Holds the terminal quiet (no echo, Ctrl+C still interrupts) while it
  // lives, for the time the program works on its own: keys typed meanwhile
  // stay queued for the next ReadLine. Does nothing without a terminal.
  class QuietScope {
   public:
    explicit QuietScope(LineReader& r);
    ~QuietScope();
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

   private:
    Terminal* term_ = nullptr;
  };

  // Settable by the shell.
  std::vector<std::string> Commands;          // slash commands offered by Tab
  std::string FrameStyle;                     // SGR parameters of the frame
  bool Frame = false;                         // draw the input inside a rounded frame
  std::function<void(std::ostream&)> Header;  // repainted above the editor after a resize
  std::string MdRoot;                         // root for the "@" Markdown chooser
  Clock* DebounceClock = &RealClock();        // times the resize debounce; borrowed
  const PromptHistory* History = nullptr;     // prompts Up/Down and Ctrl+R recall; borrowed
  // Called once, the moment the next prompt is on the screen (without a
  // terminal, once it is written): work that must not delay the first
  // prompt starts there.
  std::function<void()> OnPromptShown;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::term
