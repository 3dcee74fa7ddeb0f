#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "comm/virtual/virtual_pipe.hpp"
#include "core/stop_signal.hpp"
#include "core/wire.hpp"

namespace korvidane::comm::virtual_ {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::Bytes;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// Bytes a pending write points into; they must outlive it.
const Bytes kThree = pattern(3), kFive = pattern(5), kTwo = pattern(2), kBig = pattern(70'000);

// Runs everything that can run now, without waiting for anything.
void settle(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

template <class T>
struct Pending {
  std::optional<T> result;
  bool done() const { return result.has_value(); }
};

template <class T>
std::shared_ptr<Pending<T>> start(asio::io_context& ctx, asio::awaitable<T> op) {
  auto pending = std::make_shared<Pending<T>>();
  asio::co_spawn(ctx, std::move(op), [pending](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    pending->result.emplace(std::move(value));
  });
  return pending;
}

std::size_t read_now(asio::io_context& ctx, core::Comm& comm, std::size_t n, Bytes* out = nullptr) {
  Bytes buffer(n);
  auto read = start(ctx, comm.read(buffer));
  settle(ctx);
  EXPECT_TRUE(read->done());
  if (!read->done() || !*read->result) return 0;
  if (out) out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**read->result));
  return **read->result;
}

TEST(VirtualPipe, WriterWaitsForRoomBeyond64KiB) {
  asio::io_context ctx;
  auto [session, server] = make_virtual_pipe();
  const Bytes data = pattern(100'000);
  auto write = start(ctx, session->write(data));
  settle(ctx);
  EXPECT_FALSE(write->done());

  Bytes received;
  EXPECT_EQ(read_now(ctx, *server, 34'463, &received), 34'463u);
  EXPECT_FALSE(write->done());  // one byte short of room for the rest
  EXPECT_EQ(read_now(ctx, *server, 1, &received), 1u);
  ASSERT_TRUE(write->done());
  EXPECT_TRUE(write->result->has_value());
  // The queue never held more than 64 KiB: after the second read the writer
  // had just enough room for the remaining bytes.
  EXPECT_EQ(read_now(ctx, *server, 200'000, &received), 65'536u);
  EXPECT_EQ(received, data);
}

TEST(VirtualPipe, ReadTakesWhatFitsAndLeavesTheRest) {
  asio::io_context ctx;
  auto [session, server] = make_virtual_pipe();
  const Bytes data = pattern(10);
  start(ctx, session->write(data));
  settle(ctx);
  Bytes received;
  EXPECT_EQ(read_now(ctx, *server, 4, &received), 4u);
  EXPECT_EQ(read_now(ctx, *server, 64, &received), 6u);
  EXPECT_EQ(received, data);
  // An empty buffer asks for nothing and leaves the pair up.
  EXPECT_EQ(read_now(ctx, *server, 0), 0u);
  EXPECT_TRUE(server->is_ok());
}

TEST(VirtualPipe, ReleasedEndDrainsThenEnds) {
  asio::io_context ctx;
  auto [session, server] = make_virtual_pipe();
  start(ctx, server->write(kThree));
  settle(ctx);
  server.reset();
  EXPECT_TRUE(session->is_ok());
  EXPECT_EQ(read_now(ctx, *session, 64), 3u);
  EXPECT_EQ(read_now(ctx, *session, 64), 0u);
  EXPECT_FALSE(session->is_ok());
}

TEST(VirtualPipe, WriteToReleasedEndIsBrokenPipe) {
  asio::io_context ctx;
  auto [session, server] = make_virtual_pipe();
  server.reset();
  auto write = start(ctx, session->write(kFive));
  settle(ctx);
  ASSERT_TRUE(write->done());
  ASSERT_FALSE(write->result->has_value());
  EXPECT_EQ(write->result->error().display(), "i/o error: broken pipe");
  EXPECT_FALSE(session->is_ok());
}

// Whatever the other end waits for is woken when an end is closed or released.
TEST(VirtualPipe, CloseOrReleaseWakesThePendingOperationsOfTheOtherEnd) {
  enum class How { Close, Release, CloseOtherSide };
  for (How how : {How::Close, How::Release, How::CloseOtherSide}) {
    asio::io_context ctx;
    auto [session, server] = make_virtual_pipe();
    Bytes buffer(16);
    auto read = start(ctx, server->read(buffer));
    settle(ctx);
    ASSERT_FALSE(read->done());
    if (how == How::Close) session->close();
    if (how == How::Release) session.reset();
    if (how == How::CloseOtherSide) server->close();
    settle(ctx);
    ASSERT_TRUE(read->done()) << static_cast<int>(how);
    EXPECT_EQ(*read->result, std::size_t{0});
    EXPECT_FALSE(server->is_ok());
  }

  // A writer waiting for room learns that its bytes will never arrive.
  asio::io_context ctx;
  auto [session, server] = make_virtual_pipe();
  auto write = start(ctx, session->write(kBig));
  settle(ctx);
  ASSERT_FALSE(write->done());
  server->close();
  settle(ctx);
  ASSERT_TRUE(write->done());
  EXPECT_FALSE(write->result->has_value());
}

TEST(VirtualPipe, PairDownAfterClose) {
  asio::io_context ctx;
  auto [session, server] = make_virtual_pipe();
  start(ctx, server->write(kThree));
  settle(ctx);
  session->close();
  EXPECT_FALSE(server->is_ok());
  // Reads yield 0 although bytes are queued; writes succeed and queue nothing.
  EXPECT_EQ(read_now(ctx, *session, 64), 0u);
  auto write = start(ctx, server->write(kThree));
  settle(ctx);
  ASSERT_TRUE(write->done());
  EXPECT_TRUE(write->result->has_value());
  EXPECT_EQ(read_now(ctx, *server, 64), 0u);
}

TEST(VirtualPipe, AbandonedReadLeavesThePipeUsable) {
  asio::io_context ctx;
  auto [session, server] = make_virtual_pipe();
  core::StopSignal stop;
  Bytes buffer(8);
  auto raced = start(ctx, core::until_stopped(stop, server->read(buffer)));
  settle(ctx);
  ASSERT_FALSE(raced->done());
  stop.fire();
  settle(ctx);
  ASSERT_TRUE(raced->done());
  EXPECT_FALSE(raced->result->has_value());
  EXPECT_TRUE(server->is_ok());

  start(ctx, session->write(kTwo));
  settle(ctx);
  EXPECT_EQ(read_now(ctx, *server, 8), 2u);
}

// Both ends on different threads: every byte arrives once and in order.
TEST(VirtualPipe, StreamsAcrossThreadsInOrder) {
  asio::thread_pool pool(3);
  auto [session, server] = make_virtual_pipe();
  const Bytes data = pattern(1'000'003);

  auto writer = asio::co_spawn(
      asio::make_strand(pool),
      [&, comm = session.get()]() -> asio::awaitable<bool> {
        std::mt19937 rng(7);
        std::size_t at = 0;
        while (at < data.size()) {
          const std::size_t n = std::min<std::size_t>(data.size() - at, rng() % 90'000 + 1);
          if (!co_await comm->write(std::span(data).subspan(at, n))) co_return false;
          at += n;
        }
        co_return true;
      },
      asio::use_future);
  auto reader = asio::co_spawn(
      asio::make_strand(pool),
      [&, comm = server.get()]() -> asio::awaitable<Bytes> {
        std::mt19937 rng(11);
        Bytes got;
        while (got.size() < data.size()) {
          Bytes buffer(rng() % 50'000 + 1);
          auto n = co_await comm->read(buffer);
          if (!n || *n == 0) break;
          got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return got;
      },
      asio::use_future);
  ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(reader.get() == data);
  pool.join();
}

// Bytes arriving from one thread and a stop fired from another, at nearly the
// same moment, over and over: each race ends one way or the other, and the
// pipe stays whole. (When the stop wins, bytes the abandoned read took anyway
// are dropped with it; the caller is done with the link.)
TEST(VirtualPipe, ReadRacedAgainstStopFromOtherThreads) {
  asio::thread_pool pool(3);
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    auto [session, server] = make_virtual_pipe();
    core::StopSignal stop;
    Bytes buffer(4);
    auto reader =
        asio::co_spawn(asio::make_strand(pool), core::until_stopped(stop, server->read(buffer)), asio::use_future);
    auto writer = asio::co_spawn(asio::make_strand(pool), session->write(kTwo), asio::use_future);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    stop.fire();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << round;
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << round;
    auto got = reader.get();
    ASSERT_TRUE(writer.get().has_value());
    if (got) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, 2u) << round;
    } else {
      // Stopped: the pipe still carries what comes next, after the two bytes
      // unless the abandoned read took them.
      auto more = asio::co_spawn(asio::make_strand(pool), session->write(kTwo), asio::use_future);
      ASSERT_EQ(more.wait_for(5s), std::future_status::ready) << round;
      auto again = asio::co_spawn(asio::make_strand(pool), server->read(buffer), asio::use_future);
      ASSERT_EQ(again.wait_for(5s), std::future_status::ready) << round;
      auto n = again.get();
      ASSERT_TRUE(n.has_value());
      EXPECT_TRUE(*n == 2 || *n == 4) << round << ": " << *n;
    }
  }
  pool.join();
}

}  // namespace
}  // namespace korvidane::comm::virtual_
