#include "base/context.h"

#include <vector>

namespace nimbrel {

Error CanceledError() { return Error("context canceled", ErrKind::kCanceled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrKind::kDeadlineExceeded);
}

Ctx Context::Background() { return Ctx(new Context()); }

Ctx Context::WithCancel(const Ctx& parent) {
  Ctx child(new Context());
  if (parent) {
    child->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = child;
    child->parent_ = parent;
    child->parentCallback_ = parent->OnDone([weak, p = parent.get()] {
      if (auto c = weak.lock()) c->finish(*p->Err());
    });
  }
  return child;
}

Ctx Context::WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  Ctx child = WithCancel(parent);
  if (!child->deadline_ || deadline < *child->deadline_) {
    child->deadline_ = deadline;
    if (Clock::now() >= deadline) {
      child->finish(DeadlineExceededError());  // already past: done at once
    } else {
      child->startTimer();
    }
  }
  return child;
}

Ctx Context::WithTimeout(const Ctx& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::startTimer() {
  timer_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopTimer_ && !err_) {
      if (cv_.wait_until(lock, *deadline_) == std::cv_status::timeout &&
          Clock::now() >= *deadline_) {
        lock.unlock();
        finish(DeadlineExceededError());
        return;
      }
    }
  });
}

Context::~Context() {
  if (parent_ && parentCallback_ != 0) parent_->RemoveCallback(parentCallback_);
  if (timer_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopTimer_ = true;
    }
    cv_.notify_all();
    timer_.join();
  }
}

void Context::Cancel() { finish(CanceledError()); }

void Context::finish(Error err) {
  std::map<CallbackId, std::function<void()>> fire;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(err);
    fire.swap(callbacks_);
    firing_ = true;
    firingThread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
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
  return cv_.wait_for(lock, timeout, [this] { return err_.has_value(); });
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
  fn();
  return 0;
}

void Context::RemoveCallback(CallbackId id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  if (firing_ && firingThread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [this] { return !firing_; });
  }
}

}  // namespace nimbrel
