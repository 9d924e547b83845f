#pragma once
// InterruptWatcher routes the interrupt signal (SIGINT) to one turn's
// context (or to one other wait outside the editor: a model listing, the
// context-window lookup, a server being tried): the first interrupt cancels it, later ones during
// the same turn are absorbed, and the program keeps running. Outside a turn the signal has its
// usual disposition unless an InterruptAbsorber lives (at the prompt the editor's raw mode turns
// Ctrl+C into a key, so none is delivered).
//
// The signal handler only writes one byte to a process-wide self-pipe; a
// watcher thread turns that byte into Cancel. Only one watcher may exist at a
// time; the shell makes one per turn on the main thread.

#include <signal.h>

#include <memory>
#include <optional>

#include "base/context.h"

namespace nimbrel::shell {

class InterruptWatcher {
 public:
  // Registers for SIGINT and starts the watcher thread, which ends when ctx
  // is done or after it has cancelled ctx. When the signal plumbing cannot be
  // set up, the turn simply runs without interrupt handling.
  explicit InterruptWatcher(Ctx ctx);
  // Unregisters (when not yet done), stops the watcher thread and waits for
  // it. ctx itself is left as it is.
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Restores the disposition SIGINT had before the constructor.
  void unregister();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// While it lives, an interrupt outside any watcher does nothing: the
// interactive program holds one, so that Ctrl+C pressed in the moment between
// the end of a turn and the next prompt (or between two menus) cannot end it.
// Such a press is dropped when the next watcher starts. The handler, unlike an
// ignored signal, is not inherited by the programs the tools start.
class InterruptAbsorber {
 public:
  InterruptAbsorber();
  // Restores the disposition SIGINT had before.
  ~InterruptAbsorber();
  InterruptAbsorber(const InterruptAbsorber&) = delete;
  InterruptAbsorber& operator=(const InterruptAbsorber&) = delete;

 private:
  struct sigaction previous_ {};
  bool registered_ = false;
};

// Whether ctx ended by a cancel (the interrupt) rather than its deadline or
// not at all: the waits outside a turn then say "interrupted" and go back to
// the prompt.
inline bool interrupted(const Ctx& ctx) {
  const std::optional<Error> err = ctx->Err();
  return err.has_value() && err->Is(ErrKind::kCanceled);
}

}  // namespace nimbrel::shell
