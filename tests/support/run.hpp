#pragma once
// Runs coroutines to their end in tests, bounded in time so that a test that
// hangs fails instead of blocking ctest.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

// ASSERT_* cannot return from a coroutine (for GoogleTest code; needs gtest.h).
#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

namespace korvidane::testing {

// Only catches an operation that never ends: a test whose work takes 10 s alone
// still finishes on a loaded two-core machine.
inline constexpr std::chrono::milliseconds kRunLimit{120'000};

namespace detail {

// The outcome of one spawned coroutine, filled in when it completes.
template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr failure;
  bool done = false;

  T take() {
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }
};

template <class T>
void spawn(boost::asio::io_context& io, boost::asio::awaitable<T> op, Outcome<T>& out) {
  auto body = [](boost::asio::awaitable<T> op, Outcome<T>& out) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.result.emplace(true);
    } else {
      out.result.emplace(co_await std::move(op));
    }
  };
  boost::asio::co_spawn(io, body(std::move(op), out), [&out](std::exception_ptr e) {
    out.failure = e;
    out.done = true;
  });
}

}  // namespace detail

// Runs `op` on `io` until it completes and yields its result (an exception it
// throws is thrown again); throws std::runtime_error when it takes longer than
// `limit`. Other work queued on `io` runs alongside.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op, std::chrono::milliseconds limit = kRunLimit) {
  detail::Outcome<T> out;
  detail::spawn(io, std::move(op), out);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!out.done) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("operation did not complete in time");
    io.run_for(std::chrono::milliseconds(10));
  }
  return out.take();
}

// Runs `op` and everything else on `io` until no work is left, and yields the
// result of `op`; throws std::runtime_error when that takes longer than `limit`.
template <class T>
T drain(boost::asio::io_context& io, boost::asio::awaitable<T> op, std::chrono::milliseconds limit = kRunLimit) {
  detail::Outcome<T> out;
  detail::spawn(io, std::move(op), out);
  io.restart();
  io.run_for(limit);
  if (!out.done) throw std::runtime_error("operation did not complete in time");
  return out.take();
}

// Runs the coroutine that `make()` returns on a fresh io_context until no work
// is left, as drain does.
template <class F>
auto run(F&& make, std::chrono::milliseconds limit = kRunLimit) {
  boost::asio::io_context io;
  return drain(io, std::forward<F>(make)(), limit);
}

// Runs `io` for a short while, so that spawned operations make progress.
inline void pump(boost::asio::io_context& io, std::chrono::milliseconds time = std::chrono::milliseconds(50)) {
  io.restart();
  io.run_for(time);
}

}  // namespace korvidane::testing
