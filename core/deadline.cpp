#include "core/deadline.hpp"

#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace korvidane::core::detail {

namespace asio = boost::asio;

namespace {
// The timer and the signal the operation is bound to; touched on the
// operation's executor only.
struct DeadlineRace {
  DeadlineRace(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline) : timer(ex, deadline) {}
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  bool expired = false;
  bool done = false;
};
}  // namespace

asio::awaitable<bool> race_deadline(std::chrono::steady_clock::time_point deadline, asio::awaitable<void> op) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<DeadlineRace>(executor, deadline);
  // The timer's handler runs on the timer's executor, the operation's.
  race->timer.async_wait([race](boost::system::error_code ec) {
    if (ec || race->done) return;
    race->expired = true;
    race->signal.emit(asio::cancellation_type::terminal);
  });
  // A cancellation of this coroutine reaches the operation through the same
  // signal; the slot is cleared when this coroutine resumes.
  auto outer = co_await asio::this_coro::cancellation_state;
  if (auto slot = outer.slot(); slot.is_connected())
    slot.assign([race](asio::cancellation_type type) { race->signal.emit(type); });
  // The operation runs as a coroutine of its own only so that it can carry
  // the race's cancellation slot. (Every object is named: g++ 12 destroys
  // some temporaries of a co_await expression twice.)
  auto token = asio::bind_cancellation_slot(race->signal.slot(), asio::as_tuple(asio::use_awaitable));
  auto [error] = co_await asio::co_spawn(executor, std::move(op), token);
  race->done = true;
  race->timer.cancel();
  race->signal.slot().clear();
  if (race->expired) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace korvidane::core::detail
