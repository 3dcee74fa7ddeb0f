#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_pump.hpp"

namespace korvidane::core {
namespace {

using std::chrono::milliseconds;

// Answers each read with the next scripted outcome and records the waits asked for.
class ScriptedSource final : public MessageSource {
 public:
  std::deque<std::expected<ReadOutcome, IoError>> script;
  std::vector<long> waits;
  bool due = false;
  bool ping_fails = false;
  int pings = 0;

  bool keepalive_due() const override { return due; }
  boost::asio::awaitable<std::expected<void, IoError>> keepalive() override {
    ++pings;
    if (ping_fails) co_return std::unexpected(IoError::other("ping failed"));
    co_return std::expected<void, IoError>{};
  }
  boost::asio::awaitable<std::expected<ReadOutcome, IoError>> read_messages(milliseconds wait) override {
    waits.push_back(static_cast<long>(wait.count()));
    if (script.empty()) co_return ReadOutcome{};
    auto next = std::move(script.front());
    script.pop_front();
    co_return next;
  }
};

std::vector<PollValue> pump(ScriptedSource& source, EventCache& cache, PollStats& stats) {
  boost::asio::io_context io;
  std::vector<PollValue> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out = co_await EventPump::pump_once(source, cache, stats, milliseconds(1000), milliseconds(60));
      },
      boost::asio::detached);
  io.run();
  return out;
}

TEST(EventPump, WaitsForAFirstMessageThenFollowsWhileDataKeepsComing) {
  ScriptedSource source;
  source.script.push_back(ReadOutcome{});  // nothing buffered
  source.script.push_back(ReadOutcome{{{"a", 1}}, 1, true});
  source.script.push_back(ReadOutcome{{}, 0, true});  // bytes, no complete message yet
  source.script.push_back(ReadOutcome{{{"a", 2}, {"b", "x"}}, 1, true});
  EventCache cache;
  cache.register_name("a");
  cache.register_name("b");
  PollStats stats;
  auto values = pump(source, cache, stats);
  EXPECT_EQ(source.waits, (std::vector<long>{0, 1000, 60, 60, 60}));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].value, 2);
  EXPECT_EQ(values[1].value, "x");
  EXPECT_EQ(stats.read.good, 1u);
  EXPECT_EQ(stats.event.messages.count, 2u);
  EXPECT_EQ(source.pings, 0);

  // Something already buffered: no first wait.
  source.waits.clear();
  source.script.push_back(ReadOutcome{{{"b", "y"}}, 1, true});
  pump(source, cache, stats);
  EXPECT_EQ(source.waits, (std::vector<long>{0, 60}));
}

TEST(EventPump, AFailureEndsTheCycleWithTheSnapshotAndABadRead) {
  ScriptedSource source;
  source.script.push_back(ReadOutcome{{{"a", 5}}, 1, true});
  source.script.push_back(std::unexpected(IoError::other("MQTT connection closed")));
  EventCache cache;
  cache.register_name("a");
  PollStats stats;
  auto values = pump(source, cache, stats);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value, 5);
  EXPECT_EQ(stats.read.bad, 1u);
  EXPECT_EQ(stats.event.messages.count, 0u);

  // A keep-alive is counted only after a good cycle, and a failed one skips the reads.
  source.due = true;
  pump(source, cache, stats);
  EXPECT_EQ(stats.event.keepalives.count, 1u);
  source.ping_fails = true;
  source.waits.clear();
  pump(source, cache, stats);
  EXPECT_TRUE(source.waits.empty());
  EXPECT_EQ(stats.event.keepalives.count, 1u);
  EXPECT_EQ(stats.read.bad, 2u);
}

// A peer that never pauses: every read brings another message. The cycle still
// ends, by its time bound or its byte bound, with the latest value.
class EndlessSource final : public MessageSource {
 public:
  std::size_t bytes_a_read = 0;
  milliseconds pause{0};  // how long each read takes
  int reads = 0;
  boost::asio::awaitable<std::expected<ReadOutcome, IoError>> read_messages(milliseconds) override {
    // Each read yields to the loop, as a read from a socket does, so the test's
    // own deadline can end a cycle that never ends.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
    ++reads;
    co_return ReadOutcome{{{"a", reads}}, 1, true, bytes_a_read};
  }
};

TEST(EventPump, APeerThatNeverPausesStillEndsEachCycle) {
  struct Case {
    const char* what;
    std::size_t bytes_a_read;
    milliseconds pause;
  };
  // By time: small messages 2 ms apart would take over two minutes to reach the
  // byte bound. By bytes: sixteen reads reach it at once.
  for (const Case c : {Case{"by time", 16, milliseconds(2)}, Case{"by bytes", kCycleReadBytes / 16, milliseconds(0)}}) {
    SCOPED_TRACE(c.what);
    EndlessSource source;
    source.bytes_a_read = c.bytes_a_read;
    source.pause = c.pause;
    EventCache cache;
    cache.register_name("a");
    PollStats stats;
    boost::asio::io_context io;
    std::vector<PollValue> out;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          out = co_await EventPump::pump_once(source, cache, stats, milliseconds(1000), milliseconds(60));
          done = true;
        },
        boost::asio::detached);
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(done) << "the cycle did not end within 10 s while messages kept coming";
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].value, source.reads) << "the latest value of the cycle";
    EXPECT_EQ(stats.event.messages.count, static_cast<std::uint64_t>(source.reads));
    if (c.bytes_a_read > 16) {
      EXPECT_EQ(source.reads, 16);
    }
  }
}

}  // namespace
}  // namespace korvidane::core
