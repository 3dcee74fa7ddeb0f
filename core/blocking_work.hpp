#pragma once
// Work that blocks a thread (a large file read and parsed, a folder walk, an
// import) run beside the runtime instead of on it.
//
// `run_blocking(fn)` calls `fn()` on a small pool of worker threads of its own
// and resumes the awaiting coroutine on its own executor with fn's result (an
// exception fn throws is thrown there). The runtime's threads, and with them
// the strand that answers the inline commands, stay free while fn runs. `fn`
// must not touch state the awaiting coroutine's executor guards without a lock
// of its own; results are moved back, never shared.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvidane::core {

// The executor of the worker threads (started on first use, joined at exit).
boost::asio::any_io_executor blocking_executor();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto home = co_await boost::asio::this_coro::executor;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  std::exception_ptr error;
  // The coroutine stays suspended until the handler runs, so the worker may
  // fill its locals in place.
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        auto work = boost::asio::make_work_guard(home);
        boost::asio::post(blocking_executor(), [&, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result.emplace(true);
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::post(work.get_executor(), std::move(handler));
          work.reset();
        });
      },
      boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace korvidane::core
