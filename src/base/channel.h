#pragma once
// Channel<T> is an unbuffered hand-over between one sending thread and one
// receiving thread: Send returns only once the receiver has taken the value
// (or the hand-over was abandoned). The sender closes the channel when it is
// done; the receiver marks itself gone when it stops reading, which releases a
// sender that still waits.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace nimbrel {

template <typename T>
class Channel {
 public:
  // Hands v over. Blocks until the receiver takes it (true), or until the
  // receiver is gone, the channel is closed, or `abandonOn` (when given) is
  // done (false).
  bool Send(T v, Context* abandonOn = nullptr) {
    Context::CallbackId cb = 0;
    if (abandonOn) cb = abandonOn->OnDone([this] { wake(); });
    bool taken = false;
    {
      std::unique_lock lock(mu_);
      auto abandoned = [&] { return gone_ || closed_ || (abandonOn && abandonOn->Done()); };
      // Wait for the slot to be free (a previous value still in hand-over).
      cv_.wait(lock, [&] { return !slot_ || abandoned(); });
      if (!abandoned()) {
        slot_ = std::move(v);
        const std::uint64_t mine = ++sent_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return taken_ >= mine || abandoned(); });
        taken = taken_ >= mine;
        if (!taken) {
          // Withdraw the value: the receiver never counts it, so the next
          // send must not wait for it to be counted.
          slot_.reset();
          --sent_;
        }
      }
    }
    if (abandonOn && cb != 0) abandonOn->RemoveCallback(cb);
    cv_.notify_all();
    return taken;
  }

  // Blocks until a value arrives (returned) or the channel is closed and
  // empty (nothing).
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  // Blocks until a sent value waits for the receiver (without taking it) or
  // the channel is closed. Lets a caller act while a sender is known to be
  // blocked in Send.
  void WaitForSender() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
  }

  // Sender side: no more values. Receive returns nothing once drained.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Receiver side: the receiver has stopped reading for good.
  void ReceiverGone() {
    std::lock_guard lock(mu_);
    gone_ = true;
    cv_.notify_all();
  }

 private:
  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
  bool gone_ = false;
};

}  // namespace nimbrel
