#pragma once
// FakeTerminal stands in for the real terminal in tests, benchmarks and fuzz
// targets: input is fed as bytes (reads block until some arrive or the input
// is closed), the window size and resize notices are set by the test, and
// raw-mode switches are counted instead of performed. Thread-safe: a test
// thread may feed input or resize while the editor reads on another.

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "term/terminal.h"

namespace nimbrel::term {

class FakeTerminal : public Terminal {
 public:
  explicit FakeTerminal(bool tty = true, int cols = 80, int rows = 24)
      : tty_(tty), rows_(rows), cols_(cols) {}

  // Input.
  void Feed(std::string_view bytes) {
    std::lock_guard lock(mu_);
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
  }
  // Reads after the fed bytes are used up report end of input.
  void CloseInput() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next read fails with this error instead (once the fed bytes are used).
  void FailReads(Error err) {
    std::lock_guard lock(mu_);
    readErr_ = std::move(err);
    cv_.notify_all();
  }
  // Hands out at most this many bytes per read (1: byte at a time).
  void SetReadChunk(size_t n) {
    std::lock_guard lock(mu_);
    chunk_ = std::max<size_t>(n, 1);
  }
  // Blocks until a reader waits on empty input: every fed byte has been read.
  void WaitUntilDrained() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return input_.empty() && readersWaiting_ > 0; });
  }

  // Window. SetWindow changes what size() reports; Resize also sends a notice
  // to the watchers, as SIGWINCH would.
  void SetWindow(int cols, int rows = 24) {
    std::lock_guard lock(mu_);
    cols_ = cols;
    rows_ = rows;
  }
  void Resize(int cols, int rows = 24) {
    std::lock_guard lock(mu_);
    cols_ = cols;
    rows_ = rows;
    ++resizeSeq_;
    cv_.notify_all();
  }
  void SetWatchable(bool on) {
    std::lock_guard lock(mu_);
    watchable_ = on;
  }

  // Raw mode bookkeeping.
  void FailRaw(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    rawErr_ = std::move(err);
  }
  bool IsRaw() const {
    std::lock_guard lock(mu_);
    return raw_;
  }
  bool IsQuiet() const {
    std::lock_guard lock(mu_);
    return quiet_;
  }
  int RawEntries() const {
    std::lock_guard lock(mu_);
    return rawEntries_;
  }
  int Watchers() const {
    std::lock_guard lock(mu_);
    return watchers_;
  }
  // Runs step (a resize, a move of the clock) and returns once a resize
  // watcher has started waiting again after it: whatever the step caused
  // (taking the notice, a redraw when a debounce ran out) has been done.
  template <typename Step>
  void StepWatcher(Step&& step) {
    unsigned long before;
    {
      std::lock_guard lock(mu_);
      before = resizeWaits_;
    }
    step();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return resizeWaits_ != before; });
  }

  bool isTerminal() const override { return tty_; }

  Result<void> enterRaw() override {
    std::lock_guard lock(mu_);
    if (rawErr_) return Fail(*rawErr_);
    raw_ = true;
    ++rawEntries_;
    return {};
  }
  void restore() override {
    std::lock_guard lock(mu_);
    raw_ = false;
  }
  Result<void> enterQuiet() override {
    std::lock_guard lock(mu_);
    if (!raw_) quiet_ = true;
    return {};
  }
  void leaveQuiet() override {
    std::lock_guard lock(mu_);
    quiet_ = false;
  }
  Size size() override {
    std::lock_guard lock(mu_);
    if (cols_ <= 0) return Size{};
    return SizeFromWindow(rows_, cols_);
  }

  Result<size_t> read(std::span<char> into) override {
    std::unique_lock lock(mu_);
    ++readersWaiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !input_.empty() || closed_ || readErr_; });
    --readersWaiting_;
    if (input_.empty()) {
      if (readErr_) return Fail(*readErr_);
      return size_t{0};
    }
    const size_t n = std::min({into.size(), input_.size(), chunk_});
    std::copy_n(input_.begin(), n, into.begin());
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  // Answers at once: a test feeds a sequence's bytes together, and a lone
  // ESC with nothing fed after it is the Escape key.
  bool waitInput(std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    return !input_.empty() || closed_ || readErr_.has_value();
  }
  void suspend() override {
    std::lock_guard lock(mu_);
    ++suspends_;
    suspendedRaw_ = raw_;
  }
  int Suspends() const {
    std::lock_guard lock(mu_);
    return suspends_;
  }
  // Whether the terminal was raw at the last suspend (it must not be).
  bool SuspendedRaw() const {
    std::lock_guard lock(mu_);
    return suspendedRaw_;
  }

  std::unique_ptr<ResizeSignal> watchResize() override {
    std::lock_guard lock(mu_);
    if (!watchable_) return nullptr;
    ++watchers_;
    return std::make_unique<fakeResize>(*this, resizeSeq_);
  }

 private:
  class fakeResize : public ResizeSignal {
   public:
    fakeResize(FakeTerminal& t, unsigned long seen) : t_(t), seen_(seen) {}
    ~fakeResize() override {
      std::lock_guard lock(t_.mu_);
      --t_.watchers_;
    }
    Wake Wait(Clock& clock, std::optional<Clock::TimePoint> deadline) override {
      std::unique_lock lock(t_.mu_);
      // Counted before the wait starts; the clock's timer for the deadline is
      // set before the lock is let go, so a test that sees the count may move
      // the clock.
      ++t_.resizeWaits_;
      t_.cv_.notify_all();
      const auto ready = [&] { return stopped_ || t_.resizeSeq_ != seen_; };
      if (deadline) {
        if (!clock.WaitUntil(lock, t_.cv_, *deadline, ready)) return Wake::kTimeout;
      } else {
        t_.cv_.wait(lock, ready);
      }
      if (stopped_) return Wake::kStopped;
      seen_ = t_.resizeSeq_;
      return Wake::kResize;
    }
    void Stop() override {
      std::lock_guard lock(t_.mu_);
      stopped_ = true;
      t_.cv_.notify_all();
    }

   private:
    FakeTerminal& t_;
    unsigned long seen_;
    bool stopped_ = false;  // guarded by t_.mu_
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool tty_;
  std::deque<char> input_;
  bool closed_ = false;
  std::optional<Error> readErr_;
  size_t chunk_ = static_cast<size_t>(-1);
  int readersWaiting_ = 0;
  int rows_;
  int cols_;
  unsigned long resizeSeq_ = 0;
  unsigned long resizeWaits_ = 0;
  bool watchable_ = true;
  int watchers_ = 0;
  std::optional<Error> rawErr_;
  bool raw_ = false;
  bool quiet_ = false;
  int rawEntries_ = 0;
  int suspends_ = 0;
  bool suspendedRaw_ = false;
};

}  // namespace nimbrel::term
