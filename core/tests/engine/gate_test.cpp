/*
 * Checks that a Gate admits work until it is closed, keeps count of what is inside, and reports
 * idle only at zero. Both forms of waiting are covered: a coroutine on an io_context and a
 * blocking wait with a time limit, the latter against leaves from pool threads.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/gate.hpp"

namespace korvidane::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(GateTest, CloseRefusesNewWorkAndKeepsTheWorkInside) {
  Gate gate;
  ASSERT_TRUE(gate.enter());
  ASSERT_TRUE(gate.enter());
  gate.close();
  gate.close();
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.enter());
  EXPECT_EQ(gate.inside(), 2u);
  gate.leave();
  gate.leave();
  EXPECT_EQ(gate.inside(), 0u);
  EXPECT_FALSE(gate.enter());
}

TEST(GateTest, WaitIdleEndsWithTheLastLeaveOnly) {
  asio::io_context io;
  Gate gate;
  int idle_seen = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await gate.wait_idle();
    ++idle_seen;
  };

  // Nothing inside: done at once, open or closed.
  asio::co_spawn(io, waiter(), asio::detached);
  io.run();
  // A context that ran out of work stays stopped, and the later poll calls would do nothing
  // without this.
  io.restart();
  EXPECT_EQ(idle_seen, 1);

  ASSERT_TRUE(gate.enter());
  ASSERT_TRUE(gate.enter());
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  // Lets both waiters start and suspend while two pieces of work are inside, before the first
  // leave.
  io.poll();
  gate.close();
  gate.leave();
  io.poll();
  EXPECT_EQ(idle_seen, 1) << "a waiter ended with work still inside";
  gate.leave();
  io.run_for(5s);
  EXPECT_EQ(idle_seen, 3) << "waited for both waiters to see the gate idle";
}

TEST(GateTest, ThreadWaitSeesLeavesFromOtherThreads) {
  Gate gate;
  EXPECT_TRUE(gate.wait_idle_for(0ms));
  ASSERT_TRUE(gate.enter());
  EXPECT_FALSE(gate.wait_idle_for(10ms)) << "idle reported with work inside";

  asio::thread_pool pool(3);
  constexpr int kPieces = 300;
  // The entry made before the loop is still held, so the count cannot reach zero early however
  // fast the pool runs.
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(gate.enter());
    asio::post(pool, [&gate] { gate.leave(); });
  }
  gate.close();
  gate.leave();
  EXPECT_TRUE(gate.wait_idle_for(30s)) << "waited for " << gate.inside() << " piece(s) of work to leave";
  pool.join();
  EXPECT_EQ(gate.inside(), 0u);
}

}  // namespace
}  // namespace korvidane::core
