#pragma once
// Runs one coroutine to its end on a fresh io_context and hands back its result.

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace korvidane::testing {

template <class T>
T run_coro(boost::asio::io_context& ctx, boost::asio::awaitable<T> coro) {
  auto future = boost::asio::co_spawn(ctx, std::move(coro), boost::asio::use_future);
  ctx.restart();
  ctx.run();
  return future.get();
}

}  // namespace korvidane::testing
