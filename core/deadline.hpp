#pragma once
// A deadline raced against an operation: `co_await (op() || deadline_wait(timer))`.
//
// The timer's wait reports its cancellation as a value, so an operation that
// finishes in time (the common case: every answered request) costs no thrown
// and unwound exception. The race then ends on the timer's side in two ways:
// the deadline passed, or the whole race was cancelled from outside (the
// cancelled wait counts as done). throw_if_cancelled tells them apart and
// throws the outside cancellation on, as a throwing wait would have.

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace korvidane::core {

inline auto deadline_wait(boost::asio::steady_timer& timer) {
  return timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// For a race that ended on the timer's side: returns when the deadline passed,
// throws operation_aborted when the race was cancelled from outside.
inline void throw_if_cancelled(const std::tuple<boost::system::error_code>& waited) {
  const auto& [ec] = waited;
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace korvidane::core
