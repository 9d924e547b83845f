#pragma once
// The terminal's signal plumbing. While the editor or a menu holds the
// terminal in raw mode, a terminating signal (SIGTERM, SIGHUP, SIGQUIT) or a
// fatal one (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) first puts the saved
// mode back and switches off the input modes (kInputModesOff), then ends the process the way the
// signal would have. Window-size changes (SIGWINCH) reach watchers through
// self-pipes. The handlers only call tcsetattr, write, sigaction and raise.

#include <termios.h>

namespace nimbrel::term {

// Arms the restore: `saved` is written back to fd, and kInputModesOff
// written to fd, if one of the signals above arrives. Calls nest; only the
// outermost arming counts.
void ArmSignalRestore(int fd, const struct termios& saved);
// Undoes ArmSignalRestore (the outermost one puts the previous handlers back).
void DisarmSignalRestore();

// One subscription to SIGWINCH: a pipe that gets a byte for every change.
// Slots come from a small fixed pool and their pipes stay open for the life
// of the process, so the handler never writes to a closed descriptor.
struct ResizeSlot {
  int index = -1;   // -1: no slot was free, or pipes could not be made
  int readFd = -1;  // poll for POLLIN; drain before waiting again
  int stopReadFd = -1;
  int stopWriteFd = -1;
};
ResizeSlot AcquireResizeSlot();
void ReleaseResizeSlot(const ResizeSlot& slot);

}  // namespace nimbrel::term
