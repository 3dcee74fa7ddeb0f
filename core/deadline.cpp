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
  DeadlineRace(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline)
      : timer(ex, deadline) {}
  asio::steady_timer timer;
  bool expired = false;
  bool done = false;
};

// The timer's handler runs on the timer's executor, the operation's.
void arm(const std::shared_ptr<DeadlineRace>& race) {
  race->timer.async_wait([race](boost::system::error_code ec) {
    if (ec || race->done) return;
    race->expired = true;
    race->signal.emit(asio::cancellation_type::terminal);
  });
}
}  // namespace

asio::awaitable<bool> race_deadline(std::chrono::steady_clock::time_point deadline, asio::awaitable<void> op) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<DeadlineRace>(executor, deadline);
  arm(race);
  const std::exception_ptr error = co_await run_bound(executor, race, std::move(op));
  race->done = true;
  race->timer.cancel();
  if (race->expired) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace korvidane::core::detail

namespace korvidane::core {

namespace asio = boost::asio;

// The watch's timer and the signal its operations are bound to; touched on the
// executor the timer was made on only.
struct DeadlineWatch::State : detail::BoundRace {
  explicit State(const asio::any_io_executor& ex) : executor(ex), timer(ex) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point armed_at{};
  bool armed = false;
  // Counts the settings of the timer: a wait that completed before the timer
  // was set again must not take the new setting for its own.
  std::uint64_t setting = 0;
  const std::chrono::steady_clock::time_point* deadline = nullptr;  // the running operation's, else null
  bool expired = false;
};

void DeadlineWatch::arm(const std::shared_ptr<State>& w, std::chrono::steady_clock::time_point at) {
  w->timer.expires_at(at);
  w->armed_at = at;
  w->armed = true;
  w->timer.async_wait([w, setting = ++w->setting](boost::system::error_code ec) {
    if (ec || setting != w->setting) return;
    w->armed = false;
    // Nothing running: the next operation sets the timer if it needs it.
    if (w->deadline == nullptr) return;
    if (*w->deadline > std::chrono::steady_clock::now()) {
      arm(w, *w->deadline);
      return;
    }
    w->expired = true;
    w->signal.emit(asio::cancellation_type::terminal);
  });
}

DeadlineWatch& DeadlineWatch::operator=(DeadlineWatch&& other) noexcept {
  if (this != &other) {
    if (state_) state_->timer.cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

DeadlineWatch::~DeadlineWatch() {
  if (state_) state_->timer.cancel();
}

asio::awaitable<bool> DeadlineWatch::run(const std::chrono::steady_clock::time_point& deadline,
                                         asio::awaitable<void> op) {
  auto executor = co_await asio::this_coro::executor;
  if (!state_ || state_->executor != executor) {
    if (state_) state_->timer.cancel();
    state_ = std::make_shared<State>(executor);
  }
  const std::shared_ptr<State> w = state_;
  w->deadline = &deadline;
  w->expired = false;
  if (!w->armed || deadline < w->armed_at) arm(w, deadline);
  const std::exception_ptr error = co_await detail::run_bound(executor, w, std::move(op));
  w->deadline = nullptr;
  if (w->expired) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace korvidane::core
