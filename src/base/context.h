#pragma once
// Context carries cancellation and an optional deadline to everything that may
// block (chat streams, model listings, program runs, tree walks, web search).
// A child is cancelled when its parent is. Cancellation can run callbacks, so a
// blocked transfer, process or menu can be woken at once. Deadlines are timers
// on a Clock (one shared timer thread for the real one), so a deadline costs
// no thread of its own and fires even when nobody waits on the context.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace nimbrel {

class Context;
using Ctx = std::shared_ptr<Context>;

class Context {
 public:
  // The time base deadlines are written in; the same as nimbrel::Clock's.
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // A context that is never cancelled.
  static Ctx Background();
  // A child that is done when Cancel is called or the parent is done.
  static Ctx WithCancel(const Ctx& parent);
  // A child that is also done, with "context deadline exceeded", when `clock`
  // reaches `deadline`; its callbacks then run on the clock's timer thread.
  // Without a clock, the parent's is used (the real one at the root). The
  // clock must outlive the context.
  static Ctx WithDeadline(const Ctx& parent, Clock::time_point deadline,
                          nimbrel::Clock* clock = nullptr);
  static Ctx WithTimeout(const Ctx& parent, Clock::duration timeout,
                         nimbrel::Clock* clock = nullptr);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels with "context canceled"; does nothing when already done.
  void Cancel();
  bool Done() const;
  // "context canceled" or "context deadline exceeded" once done; nothing before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until done. WaitFor returns true when the context is done, false
  // when the timeout passed first on the context's clock.
  void Wait() const;
  bool WaitFor(Clock::duration timeout) const;

  // Registers fn to run once when the context becomes done, on the thread that
  // ends it. When it is already done, fn runs at once on the calling thread
  // and 0 is returned. fn must not block for long.
  CallbackId OnDone(std::function<void()> fn);
  // Unregisters a callback. When it is running on another thread at that
  // moment, waits for it to finish, so what it touches may be freed after.
  void RemoveCallback(CallbackId id);

 private:
  Context() = default;
  void finish(Error err);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId nextId_ = 1;
  bool firing_ = false;
  std::thread::id firingThread_;
  // The parent we registered with, and our callback's id there.
  Ctx parent_;
  CallbackId parentCallback_ = 0;
  // The clock deadlines and WaitFor are measured on, and the deadline's timer
  // there (0 when none). The timer holds only a weak reference to us.
  nimbrel::Clock* clock_ = nullptr;
  nimbrel::Clock::TimerId timer_ = 0;
};

// CancelErr and DeadlineErr are the two errors a context reports.
Error CanceledError();
Error DeadlineExceededError();

}  // namespace nimbrel
