/*
 * Counts work in and out under one mutex and, when the count falls to zero, wakes both kinds of
 * waiter: threads through idle_cv_, coroutines through idle_.
 */
#include "core/gate.hpp"

namespace korvidane::core {

bool Gate::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void Gate::leave() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (--inside_ != 0) return;
    idle_cv_.notify_all();
  }
  idle_.wake_all();
}

void Gate::close() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool Gate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Gate::inside() const {
  std::lock_guard lock(mutex_);
  return inside_;
}

boost::asio::awaitable<void> Gate::wait_idle() {
  for (;;) {
    std::unique_lock lock(mutex_);
    if (inside_ == 0) co_return;
    // The loop checks the count again after each wake, because new work may have entered an open
    // gate before this coroutine resumed.
    co_await idle_.wait(lock);
  }
}

bool Gate::wait_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_cv_.wait_for(lock, limit, [this] { return inside_ == 0; });
}

}  // namespace korvidane::core
