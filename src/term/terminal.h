#pragma once
// Terminal is the seam between the editor and menus and the real terminal:
// raw mode entered and the saved state restored exactly, the window size,
// notices of window-size changes, and reading input bytes. The POSIX version
// is in terminal_posix.cpp, a scriptable one for tests in fake_terminal.h.
// Output does not pass through here: the editor and menus write to the
// std::ostream their LineReader was given.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace nimbrel::term {

// Terminal size: rows, and columns less two when above two; {0, 0} when the
// descriptor is not a terminal or the size cannot be read.
struct Size {
  int Rows = 0;
  int Cols = 0;
};
Size GetSize(int fd);
// GetSize(fd).Cols, or 80 when that is below 1.
int Columns(int fd);

// A subscription to window-size changes. Notices do not queue up: any number
// of changes since the last Wait count as one.
class ResizeSignal {
 public:
  enum class Wake { kResize, kTimeout, kStopped };

  virtual ~ResizeSignal() = default;
  // Blocks until a change is noticed, the clock reaches the deadline (none:
  // no limit) or Stop was called. Called by one thread at a time.
  virtual Wake Wait(Clock& clock, std::optional<Clock::TimePoint> deadline) = 0;
  // Makes the current and every later Wait return kStopped. Any thread.
  virtual void Stop() = 0;
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Whether the input is a terminal at all; without one, callers fall back
  // to plain lines and numbered lists.
  virtual bool isTerminal() const = 0;
  // Saves the current mode and switches to raw mode (no echo, no line
  // buffering, no signals from keys, no output processing). While raw, the
  // saved mode is also put back if the process is killed or crashes.
  virtual Result<void> enterRaw() = 0;
  // Restores exactly what enterRaw saved; nothing when not raw.
  virtual void restore() = 0;
  // Saves the current mode and stops echo and line editing while keeping
  // Ctrl+C as the interrupt signal: for the time a turn runs, so typed keys
  // neither land in the answer nor are lost (they stay queued for the next
  // read). Guarded like raw mode against kills and crashes. Nothing when raw
  // or already quiet; raw mode may be entered and left inside it.
  virtual Result<void> enterQuiet() = 0;
  // Restores exactly what enterQuiet saved; nothing when not quiet.
  virtual void leaveQuiet() = 0;
  // Rows and columns with the two-column rule applied (see line_reader.h);
  // {0, 0} when the size cannot be read.
  virtual Size size() = 0;
  // Reads what is there, blocking for at least one byte; 0 at end of input.
  virtual Result<size_t> read(std::span<char> into) = 0;
  // Whether input (or its end) is there to read within the wait. Terminals
  // that cannot tell say true.
  virtual bool waitInput(std::chrono::milliseconds /*wait*/) { return true; }
  // Stops the process as Ctrl+Z would in a shell and returns once it is
  // continued. The caller has put the terminal back first and enters raw
  // mode again after. Does nothing where processes cannot be stopped.
  virtual void suspend() {}
  // Starts watching window-size changes; nullptr when this terminal cannot.
  virtual std::unique_ptr<ResizeSignal> watchResize() = 0;
};

// What the line editor and menus switch on while they read, and its inverse:
// the keyboard protocol (kitty: every key unambiguous, Escape included),
// xterm's modified keys (Shift+Enter and Ctrl+Enter distinguishable from
// Enter) and bracketed paste (pasted text marked, so it is never taken for
// typed keys). On ends with two queries whose replies tell whether the first
// two took (ShiftEnterReported): the protocol's flags, xterm's modified keys.
// Off undoes them in reverse order; the signal handlers write it too.
inline constexpr std::string_view kInputModesOn = "\x1b[>1u\x1b[>4;1m\x1b[?2004h\x1b[?u\x1b[?4m";
inline constexpr std::string_view kInputModesOff = "\x1b[?2004l\x1b[>4m\x1b[<u";

// The terminal on a descriptor (not owned; it stays open).
std::unique_ptr<Terminal> NewPosixTerminal(int fd);

// The size reported for a window of the given rows and columns: columns less
// two when above two, so that frames and wrapped text never touch the last
// column (where terminals wrap early or scroll).
Size SizeFromWindow(int rows, int cols);

}  // namespace nimbrel::term
