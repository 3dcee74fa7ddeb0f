#pragma once
// The test helpers now live in tests/support; this name stays for tests that
// still include it.
#include "tests/support/run.hpp"

namespace korvidane::testing {

template <class T>
T run_coro(boost::asio::io_context& ctx, boost::asio::awaitable<T> coro) {
  return drain(ctx, std::move(coro));
}

}  // namespace korvidane::testing
