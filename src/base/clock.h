#pragma once
// Clock is where time-outs read the time and wait for it: deadlines of
// contexts and the editor's resize debounce. The real clock is the steady
// clock with one shared timer thread for every pending timer; FakeClock is
// moved by hand, so tests of deadlines and debounces need no sleeps. A clock
// does not know what its timers are for.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace nimbrel {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Runs fn once when the clock reaches `when` (at the next chance when it
  // already has), on the clock's timer thread (real) or inside Advance
  // (fake). fn must not block for long: every timer shares the thread.
  // Returns an id for Stop; never 0.
  virtual TimerId At(TimePoint when, std::function<void()> fn) = 0;
  // Cancels a pending timer. When its fn is running on another thread at that
  // moment, waits for it to end, so what it touches may be freed after. Does
  // nothing for a timer that has run or an unknown id.
  virtual void Stop(TimerId id) = 0;

  // Waits on cv (lock held on entry and on return) until pred() holds or the
  // clock reaches `when`; returns pred(). Whoever makes pred true must notify
  // cv under the same mutex.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint when, const std::function<bool()>& pred);
};

// The process's steady clock. Its timer thread starts with the first timer
// and lives until the process ends.
Clock& RealClock();

// A clock that stands still until a test moves it. Timers that come due run
// on the thread that calls Advance or Set, in the order of their times.
class FakeClock final : public Clock {
 public:
  FakeClock() = default;
  explicit FakeClock(TimePoint start) : now_(start) {}
  // Waits for a timer running on another thread: what it runs may still
  // reach the clock (a context it ends can be released there and stop its
  // timer) after the test that owns the clock is done with it.
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override;
  TimerId At(TimePoint when, std::function<void()> fn) override;
  void Stop(TimerId id) override;

  // Moves the clock forward and runs the timers that came due.
  void Advance(Duration d);
  void Set(TimePoint t);
  // Timers registered and not yet run or stopped.
  size_t Pending() const;
  // Blocks until at least n timers are pending: lets a test move the clock
  // only once the code under test is waiting on it.
  void AwaitPending(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_{};
  std::multimap<TimePoint, TimerId> queue_;
  std::map<TimerId, std::function<void()>> fns_;
  TimerId nextId_ = 1;
  TimerId running_ = 0;
  std::thread::id runner_;
};

}  // namespace nimbrel
