#pragma once
// Deadlines of operations.
//
// `within_deadline(deadline, op)` runs `op` on the caller's executor (a strand
// when the executor is multi-threaded) and yields its result, or std::nullopt
// when `deadline` passed first: the op then gets a terminal cancellation and is
// awaited until it has completed, and what it still produced is dropped. A
// cancellation of the awaiting coroutine reaches the op the same way and ends
// as the op ends (its value, or its exception), never as a passed deadline. An
// exception of the op is rethrown.
//
// The older shape, `co_await (op() || deadline_wait(timer))`, races a timer
// whose cancelled wait is a value, so an operation that finishes in time costs
// no thrown exception; throw_if_cancelled then tells a passed deadline from a
// race cancelled from outside and throws the latter on.

#include <chrono>
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace korvidane::core {

namespace detail {
// True when `op` completed, false when the deadline passed first.
boost::asio::awaitable<bool> race_deadline(std::chrono::steady_clock::time_point deadline,
                                           boost::asio::awaitable<void> op);

template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> within_deadline(std::chrono::steady_clock::time_point deadline,
                                                         boost::asio::awaitable<T> op) {
  std::optional<T> result;
  const bool completed = co_await detail::race_deadline(deadline, detail::keep_result(std::move(op), result));
  if (!completed) co_return std::nullopt;
  co_return result;
}

// As within_deadline, for a deadline that `op` moves while it runs (a series of
// requests, each with its reply deadline from its own send; `deadline` is read
// when the timer fires), and for one such operation after another on one
// executor (a client's poll cycles). Its one timer stays set between the
// operations and is set again only when an operation's deadline lies earlier
// than the timer, or when the timer fires while an operation runs and its
// deadline lies later. Moving a deadline and a cycle's deadline then cost no
// system call, where a timer set and cancelled for each costs two. Operations
// run one at a time.
class DeadlineWatch {
 public:
  DeadlineWatch() = default;
  DeadlineWatch(DeadlineWatch&&) noexcept = default;
  DeadlineWatch& operator=(DeadlineWatch&& other) noexcept;
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;
  ~DeadlineWatch();

  // True when `op` completed before `deadline` (read again when the timer
  // fires; `op` may move it later) passed. `deadline` must outlive the call.
  boost::asio::awaitable<bool> run(const std::chrono::steady_clock::time_point& deadline,
                                   boost::asio::awaitable<void> op);

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& w, std::chrono::steady_clock::time_point at);

  std::shared_ptr<State> state_;
};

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
