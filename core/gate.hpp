#pragma once
// Refuse new work, then wait for the work in flight.
//
// A Gate counts the pieces of work that entered it and have not yet left. Once
// closed it lets nothing more in; the work already inside carries on, and
// `wait_idle` (a coroutine) or `wait_idle_for` (a thread) waits until the last
// of it has left. Entering, leaving and closing are thread-safe and may happen
// on any thread; every leave matches one successful enter.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "core/stop_signal.hpp"

namespace korvidane::core {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Counts one piece of work in; false, counting nothing, once the gate is closed.
  bool enter();
  // Counts one piece of work out; the last one out wakes every idle waiter.
  void leave() noexcept;
  // Refuses every later enter. Idempotent.
  void close() noexcept;
  bool closed() const;
  // The pieces of work inside now.
  std::size_t inside() const;

  // Completes once no work is inside (at once when none is). It does not close
  // the gate: close first to wait for an end that nothing new can put off.
  boost::asio::awaitable<void> wait_idle();
  // Blocks the calling thread until no work is inside or `limit` has passed;
  // false on the time-out.
  bool wait_idle_for(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::size_t inside_ = 0;
  bool closed_ = false;
  WaitList idle_;
  std::condition_variable idle_cv_;
};

}  // namespace korvidane::core
