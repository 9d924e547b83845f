#include "base/clock.h"

#include <memory>

namespace nimbrel {

namespace {

// Removes a pending timer from both tables; false when it is not pending.
bool dropTimer(std::multimap<Clock::TimePoint, Clock::TimerId>& queue,
               std::map<Clock::TimerId, std::function<void()>>& fns, Clock::TimerId id) {
  if (fns.erase(id) == 0) return false;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->second == id) {
      queue.erase(it);
      break;
    }
  }
  return true;
}

// The real clock's timer service: one thread sleeps until the earliest
// pending timer and runs it. Callers share the queue with that thread under
// mu_; a timer's fn runs with mu_ released, so it may set or stop timers.
class steadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  TimerId At(TimePoint when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    const TimerId id = nextId_++;
    const bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, id);
    fns_.emplace(id, std::move(fn));
    if (earliest) cv_.notify_all();
    return id;
  }

  void Stop(TimerId id) override {
    std::unique_lock lock(mu_);
    if (dropTimer(queue_, fns_, id)) return;
    if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
      cv_.wait(lock, [&] { return running_ != id; });
    }
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint when,
                 const std::function<bool()>& pred) override {
    return cv.wait_until(lock, when, pred);
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto first = queue_.begin();
      // A copy: the timer may be stopped, and its entry freed, while this
      // thread waits with the lock released.
      const TimePoint due = first->first;
      if (Now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      const TimerId id = first->second;
      queue_.erase(first);
      auto fn = fns_.extract(id);
      running_ = id;
      lock.unlock();
      fn.mapped()();
      lock.lock();
      running_ = 0;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, TimerId> queue_;
  std::map<TimerId, std::function<void()>> fns_;
  TimerId nextId_ = 1;
  TimerId running_ = 0;
  std::thread thread_;
};

}  // namespace

bool Clock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      TimePoint when, const std::function<bool()>& pred) {
  // The timer takes the caller's mutex, so its wake-up cannot fall between
  // the caller's check and its wait.
  std::mutex* mu = lock.mutex();
  auto fired = std::make_shared<bool>(false);
  const TimerId id = At(when, [mu, &cv, fired] {
    {
      std::lock_guard g(*mu);
      *fired = true;
    }
    cv.notify_all();
  });
  cv.wait(lock, [&] { return *fired || pred(); });
  const bool ok = pred();
  lock.unlock();
  Stop(id);
  lock.lock();
  return ok || pred();
}

Clock& RealClock() {
  // Never destroyed: contexts that end during exit may still stop timers.
  static steadyClock* clock = new steadyClock();
  return *clock;
}

FakeClock::~FakeClock() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0 || runner_ == std::this_thread::get_id(); });
}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::TimerId FakeClock::At(TimePoint when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const TimerId id = nextId_++;
  queue_.emplace(when, id);
  fns_.emplace(id, std::move(fn));
  cv_.notify_all();
  return id;
}

void FakeClock::Stop(TimerId id) {
  std::unique_lock lock(mu_);
  if (dropTimer(queue_, fns_, id)) return;
  if (running_ == id && runner_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&] { return running_ != id; });
  }
}

void FakeClock::Advance(Duration d) {
  TimePoint to;
  {
    std::lock_guard lock(mu_);
    to = now_ + d;
  }
  Set(to);
}

void FakeClock::Set(TimePoint t) {
  std::unique_lock lock(mu_);
  if (t > now_) now_ = t;
  while (!queue_.empty() && queue_.begin()->first <= now_) {
    const TimerId id = queue_.begin()->second;
    queue_.erase(queue_.begin());
    auto fn = fns_.extract(id);
    running_ = id;
    runner_ = std::this_thread::get_id();
    lock.unlock();
    fn.mapped()();
    lock.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

size_t FakeClock::Pending() const {
  std::lock_guard lock(mu_);
  return fns_.size();
}

void FakeClock::AwaitPending(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fns_.size() >= n; });
}

}  // namespace nimbrel
