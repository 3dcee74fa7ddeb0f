#include "core/stop_signal.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvidane::core {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

struct WaitListState {
  // A waiting coroutine's completion handler, type-erased by hand: Asio
  // 1.81's any_completion_handler installs its own cancellation handler in
  // the slot and its move assignment re-wraps, both of which clash with the
  // slot handler installed here.
  struct Handler {
    virtual ~Handler() = default;
    virtual void call(error_code ec) = 0;
  };
  template <class H>
  struct HandlerOf final : Handler {
    explicit HandlerOf(H h) : handler(std::move(h)) {}
    void call(error_code ec) override { std::move(handler)(ec); }
    H handler;
  };

  struct Waiter {
    asio::any_io_executor executor;
    std::unique_ptr<Handler> handler;
  };

  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Waiter> waiters;

  // Resumes a waiter through its own executor, never inline: wakers may hold
  // their own locks and run on any thread.
  static void complete(Waiter waiter, error_code ec) {
    auto executor = waiter.executor;
    asio::post(executor, [handler = std::move(waiter.handler), ec]() mutable { handler->call(ec); });
  }
};

struct StopState {
  std::mutex mutex;  // orders fire() against registration
  std::atomic<bool> fired{false};
  WaitList waiters;
};

}  // namespace detail

WaitList::WaitList() : state_(std::make_shared<detail::WaitListState>()) {}

namespace {

// Registers the awaiting coroutine, then releases the caller's lock. Both
// happen under the list's own mutex, which wake_all needs too: a waker that
// runs between them (one that released the caller's lock before waking) would
// otherwise resume the coroutine on another thread while this one still holds
// or releases the caller's lock for it. Kept as a named object: g++ 12
// destroys a lambda temporary inside a co_await expression twice.
struct WaitInitiation {
  std::shared_ptr<detail::WaitListState> state;
  std::unique_lock<std::mutex>* lock;

  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    std::lock_guard inner(state->mutex);
    const std::uint64_t id = state->next_id++;
    state->waiters.emplace(
        id, detail::WaitListState::Waiter{
                executor, std::make_unique<detail::WaitListState::HandlerOf<Handler>>(std::move(handler))});
    if (slot.is_connected()) {
      slot.assign([state = state, id](asio::cancellation_type) {
        detail::WaitListState::Waiter taken;
        {
          std::lock_guard guard(state->mutex);
          auto it = state->waiters.find(id);
          if (it == state->waiters.end()) return;  // already woken
          taken = std::move(it->second);
          state->waiters.erase(it);
        }
        detail::WaitListState::complete(std::move(taken), asio::error::operation_aborted);
      });
    }
    lock->unlock();
  }
};

}  // namespace

asio::awaitable<bool> WaitList::wait_or_cancel(std::unique_lock<std::mutex>& lock) {
  WaitInitiation initiation{state_, &lock};
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(initiation, token);
  co_return !ec;
}

asio::awaitable<void> WaitList::wait(std::unique_lock<std::mutex>& lock) {
  // (co_await kept out of the condition: g++ 12 miscompiles that shape.)
  const bool woken = co_await wait_or_cancel(lock);
  if (!woken) throw boost::system::system_error(asio::error::operation_aborted);
  co_return;
}

void WaitList::wake_all() noexcept {
  std::map<std::uint64_t, detail::WaitListState::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    woken.swap(state_->waiters);
  }
  for (auto& [id, waiter] : woken) detail::WaitListState::complete(std::move(waiter), {});
}

bool WaitList::empty() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.empty();
}

StopSignal::StopSignal() : state_(std::make_shared<detail::StopState>()) {}

void StopSignal::fire() const noexcept {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired.exchange(true)) return;
  }
  state_->waiters.wake_all();
}

bool StopSignal::fired() const noexcept { return state_->fired.load(); }

asio::awaitable<bool> StopSignal::wait_or_cancel() const {
  auto state = state_;
  std::unique_lock lock(state->mutex);
  // The flag is checked and the waiter registered under one lock, so a fire()
  // in between cannot be missed; the flag never resets, so one wake-up does.
  if (state->fired.load()) co_return true;
  const bool woken = co_await state->waiters.wait_or_cancel(lock);
  co_return woken;
}

asio::awaitable<void> StopSignal::wait() const {
  const bool fired = co_await wait_or_cancel();
  if (!fired) throw boost::system::system_error(asio::error::operation_aborted);
  co_return;
}

namespace {
// The stop side of a race. Cancelled before it began waiting (the operation
// finished at once), it returns instead of starting a wait.
asio::awaitable<void> quiet_stop_wait(StopSignal stop) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  co_await stop.wait_or_cancel();
}
}  // namespace

namespace detail {

asio::awaitable<bool> race_stop(StopSignal stop, asio::awaitable<void> op) {
  if (stop.fired()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  // Every object of the race is named: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  auto op_task = asio::co_spawn(executor, std::move(op), asio::deferred);
  auto stop_task = asio::co_spawn(executor, quiet_stop_wait(stop), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(op_task), std::move(stop_task));
  auto [order, op_error, stop_error_unused] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  if (stop.fired()) co_return false;
  // The stop's wait ended without a stop: this race itself was cancelled from
  // outside, and the operation with it.
  if (op_error) std::rethrow_exception(op_error);
  co_return true;
}

}  // namespace detail

}  // namespace korvidane::core
