#pragma once
// Sticky stop signal of a connection task, and the race of one wait against it.
//
// A StopSignal is a cheap handle: copies share one state. `fire` sets an atomic
// flag and wakes every pending `wait`; the flag never resets, so a stop that
// lands while nobody waits (between two cycles, say) ends the very next wait at
// once instead of being lost.
//
// Async shape: `wait()` is a boost::asio::awaitable<void> on the caller's
// executor (boost::asio::any_io_executor). It honours terminal cancellation:
// a cancelled wait completes by throwing boost::system::system_error
// (operation_aborted), which is what the racing helpers below expect.
//
// `until_stopped(stop, op)` runs `op` on the caller's executor (use a strand
// when the executor is multi-threaded) with a cancellation slot that a stop
// fires, and yields the op's result, or std::nullopt when the stop reached it
// first. When the stop is already fired the op is not started at all. A stop
// cancels the op (terminal) and the op is awaited until it has completed, so
// every operation raced this way must honour cancellation (Asio's sockets,
// timers and channels do; so do the waits of this code base). When the stop
// came first, whatever the operation still produced is dropped (bytes a read
// took at that very moment included): the caller is done with it. A
// cancellation of the awaiting coroutine reaches the op the same way.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace korvidane::core {

class StopSignal;

namespace detail {
struct StopState;
struct WaitListState;
boost::asio::awaitable<bool> race_stop(StopSignal stop, boost::asio::awaitable<void> op);
}  // namespace detail

// Coroutines waiting for a wake-up, for code that keeps its own state under a
// std::mutex: check the state under the lock, and when it is not ready,
// `co_await list.wait(lock)`, which registers the waiter, releases the lock and
// suspends until `wake_all` (then check again: a wake-up is a hint, not a
// promise). Call wake_all after changing the state under that same lock (while
// holding it, or after releasing it). Waking never runs a waiter inline; each
// resumes on its own executor. A cancelled wait completes by throwing
// operation_aborted.
class WaitList {
 public:
  WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // `lock` must be locked; it is unlocked when this returns or throws.
  boost::asio::awaitable<void> wait(std::unique_lock<std::mutex>& lock);
  // The same, but a cancelled wait yields false instead of throwing.
  boost::asio::awaitable<bool> wait_or_cancel(std::unique_lock<std::mutex>& lock);
  void wake_all() noexcept;
  bool empty() const noexcept;

 private:
  std::shared_ptr<detail::WaitListState> state_;
};

class StopSignal {
 public:
  StopSignal();

  // Thread-safe and idempotent.
  void fire() const noexcept;
  bool fired() const noexcept;

  // Completes when the signal has fired (at once when it already has).
  boost::asio::awaitable<void> wait() const;
  // True when the signal fired, false when the wait was cancelled first;
  // never throws (races use it: an exception per abandoned wait is costly).
  boost::asio::awaitable<bool> wait_or_cancel() const;

 private:
  friend boost::asio::awaitable<bool> detail::race_stop(StopSignal, boost::asio::awaitable<void>);
  std::shared_ptr<detail::StopState> state_;
};

namespace detail {
// True when `op` completed first, false when the stop came first (or had
// already fired; `op` is then never started). An exception of `op` is rethrown.
boost::asio::awaitable<bool> race_stop(StopSignal stop, boost::asio::awaitable<void> op);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> until_stopped(StopSignal stop, boost::asio::awaitable<T> op) {
  std::optional<T> result;
  bool completed = co_await detail::race_stop(std::move(stop), detail::store_result(std::move(op), result));
  if (!completed) co_return std::nullopt;
  co_return result;
}

// The void form: true when `op` completed, false when the stop came first.
inline boost::asio::awaitable<bool> until_stopped(StopSignal stop, boost::asio::awaitable<void> op) {
  return detail::race_stop(std::move(stop), std::move(op));
}

}  // namespace korvidane::core
