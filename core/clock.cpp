/*
 * Measures milliseconds since the object's construction on the monotonic clock, and suspends a
 * coroutine for a given duration.
 */
#include "core/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvidane::core {

SteadyClock::SteadyClock() : start_(std::chrono::steady_clock::now()) {}

double SteadyClock::now_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

boost::asio::awaitable<void> SteadyClock::sleep(std::chrono::nanoseconds duration) const {
  // The timer lives in the coroutine's frame, so destroying a suspended sleep also cancels its
  // wait.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace korvidane::core
