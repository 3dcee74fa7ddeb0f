#pragma once
// An operation run bound to a cancellation signal of its own: the ground of the
// stop race and of the deadline race, which each emit the signal from their side.

#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace korvidane::core::detail {

struct BoundRace {
  boost::asio::cancellation_signal signal;
};

// Runs `op` on `executor` as a coroutine of its own bound to race->signal's
// slot; a cancellation of the calling coroutine reaches `op` through the same
// signal. Clears the slot once `op` has ended and gives the exception it ended
// with, if any.
boost::asio::awaitable<std::exception_ptr> run_bound(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<BoundRace> race, boost::asio::awaitable<void> op);

}  // namespace korvidane::core::detail
