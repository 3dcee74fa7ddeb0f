#include "core/deadline.hpp"

#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/bound_race.hpp"

namespace korvidane::core::detail {

namespace asio = boost::asio;

namespace {
// The timer and the signal the operation is bound to; touched on the
// operation's executor only.
struct DeadlineRace : BoundRace {
  DeadlineRace(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline,
               const std::chrono::steady_clock::time_point* moving)
      : timer(ex, deadline), moving(moving) {}
  asio::steady_timer timer;
  const std::chrono::steady_clock::time_point* moving;  // read only while !done
  bool expired = false;
  bool done = false;
};

// The timer's handler runs on the timer's executor, the operation's.
void arm(const std::shared_ptr<DeadlineRace>& race) {
  race->timer.async_wait([race](boost::system::error_code ec) {
    if (ec || race->done) return;
    if (race->moving != nullptr && *race->moving > std::chrono::steady_clock::now()) {
      race->timer.expires_at(*race->moving);
      arm(race);
      return;
    }
    race->expired = true;
    race->signal.emit(asio::cancellation_type::terminal);
  });
}
}  // namespace

asio::awaitable<bool> race_deadline(std::chrono::steady_clock::time_point deadline, asio::awaitable<void> op,
                                    const std::chrono::steady_clock::time_point* moving) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<DeadlineRace>(executor, deadline, moving);
  arm(race);
  const std::exception_ptr error = co_await run_bound(executor, race, std::move(op));
  race->done = true;
  race->timer.cancel();
  if (race->expired) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace korvidane::core::detail
