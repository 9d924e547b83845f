/*
 * Implements contexts: each keeps its error and pending callbacks under mu_. finish records the
 * first error, takes the callbacks out and runs them unlocked, flagging firing_ so RemoveCallback
 * can wait for them. Children hook a callback on the parent that ends them with the parent's
 * error, and deadlines are clock timers holding weak references.
 */
#include "base/context.h"

#include <vector>

namespace nimbrel {

Error CanceledError() { return Error("context canceled", ErrKind::kCanceled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrKind::kDeadlineExceeded);
}

Ctx Context::Background() {
  Ctx ctx(new Context());
  ctx->clock_ = &RealClock();
  return ctx;
}

Ctx Context::WithCancel(const Ctx& parent) {
  Ctx child(new Context());
  child->clock_ = parent ? parent->clock_ : &RealClock();
  if (parent) {
    child->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = child;
    child->parent_ = parent;
    // The weak reference keeps the parent from holding the child alive; p's Err() is already set
    // when the callback runs, since finish stores err_ before firing.
    child->parentCallback_ = parent->OnDone([weak, p = parent.get()] {
      if (auto c = weak.lock()) c->finish(*p->Err());
    });
  }
  return child;
}

Ctx Context::WithDeadline(const Ctx& parent, Clock::time_point deadline, nimbrel::Clock* clock) {
  Ctx child = WithCancel(parent);
  if (clock != nullptr) child->clock_ = clock;
  // Only a deadline earlier than the inherited one arms a timer: with a parent deadline of 10s and
  // a request of 20s, the child keeps 10s and ends through the parent's callback.
  if (!child->deadline_ || deadline < *child->deadline_) {
    child->deadline_ = deadline;
    if (child->clock_->Now() >= deadline) {
      child->finish(DeadlineExceededError());  // already past: done at once
    } else {
      std::weak_ptr<Context> weak = child;
      child->timer_ = child->clock_->At(deadline, [weak] {
        if (auto c = weak.lock()) c->finish(DeadlineExceededError());
      });
    }
  }
  return child;
}

Ctx Context::WithTimeout(const Ctx& parent, Clock::duration timeout, nimbrel::Clock* clock) {
  nimbrel::Clock* c = clock ? clock : (parent ? parent->clock_ : &RealClock());
  return WithDeadline(parent, c->Now() + timeout, c);
}

Context::~Context() {
  // Unhooking first stops the parent from calling into this freed child; it waits if that callback
  // is running elsewhere.
  if (parent_ && parentCallback_ != 0) parent_->RemoveCallback(parentCallback_);
  // Does not wait when the timer's own run released the last reference.
  if (timer_ != 0) clock_->Stop(timer_);
}

void Context::Cancel() { finish(CanceledError()); }

void Context::finish(Error err) {
  std::map<CallbackId, std::function<void()>> fire;
  {
    std::lock_guard lock(mu_);
    // Only the first finish counts, so a cancel after a deadline leaves the deadline error.
    if (err_) return;
    err_ = std::move(err);
    fire.swap(callbacks_);
    firing_ = true;
    firingThread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  // Run unlocked, in id order, so callbacks may query this context.
  for (auto& [id, fn] : fire) fn();
  {
    std::lock_guard lock(mu_);
    firing_ = false;
  }
  cv_.notify_all();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return err_.has_value(); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return clock_->WaitUntil(lock, cv_, clock_->Now() + timeout, [this] { return err_.has_value(); });
}

Context::CallbackId Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Id 0 means nothing to remove; the destructor skips it.
  fn();
  return 0;
}

void Context::RemoveCallback(CallbackId id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Waiting on the firing thread itself would deadlock.
  if (firing_ && firingThread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [this] { return !firing_; });
  }
}

}  // namespace nimbrel
