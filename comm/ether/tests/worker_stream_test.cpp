// The stream over a worker link, driven by a test thread that plays the worker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "comm/ether/worker_link.hpp"
#include "tests/support/run.hpp"

namespace korvidane::comm::ether {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using korvidane::testing::drain;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct StreamFixture : ::testing::Test {
  boost::asio::io_context ctx;
  std::shared_ptr<StreamLink> link = std::make_shared<StreamLink>(64, 16);
  std::unique_ptr<WorkerStream> stream = std::make_unique<WorkerStream>(link, "read gone", "write gone");

  ~StreamFixture() override {
    if (!link->worker_done()) {
      link->worker_finished();
      link->signal_done();
    }
  }

  // One read with a buffer of `size` bytes: the text read, or "ERR:" and the error.
  std::string read(std::size_t size) {
    return drain(ctx, [&]() -> awaitable<std::string> {
      Bytes buffer(size);
      auto n = co_await stream->read(buffer);
      if (!n) co_return "ERR:" + n.error().text();
      co_return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }());
  }

  std::string write(std::string_view text) {
    return drain(ctx, [&]() -> awaitable<std::string> {
      Bytes data = bytes(text);
      auto r = co_await stream->write(data);
      co_return r ? std::string("ok") : "ERR:" + r.error().text();
    }());
  }

  void finish() {
    link->worker_finished();
    link->signal_done();
  }
};

TEST_F(StreamFixture, LongPayloadIsServedAcrossReadsInOrder) {
  ASSERT_EQ(link->offer(bytes("abcdefghijklmnopqrstuvwxy")), StreamLink::Offer::Queued);
  ASSERT_EQ(link->offer(bytes("Z")), StreamLink::Offer::Queued);
  EXPECT_EQ(read(10), "abcdefghij");
  EXPECT_EQ(read(10), "klmnopqrst");
  EXPECT_EQ(read(10), "uvwxy");
  EXPECT_EQ(read(10), "Z");
  EXPECT_TRUE(stream->is_ok());
}

TEST_F(StreamFixture, FullReceiveQueueIsReportedAndEndsTheLinkForReadersAndWriters) {
  for (int i = 0; i < 64; ++i) ASSERT_EQ(link->offer(bytes("x")), StreamLink::Offer::Queued);
  EXPECT_EQ(link->offer(bytes("x")), StreamLink::Offer::Full);
  finish();
  EXPECT_FALSE(stream->is_ok());
  EXPECT_EQ(read(10), "");  // queued payloads are not delivered after a broken end
  EXPECT_EQ(write("late"), "ERR:write gone");
}

TEST_F(StreamFixture, ReadWaitingWhenTheWorkerEndsFails) {
  std::thread worker([&] {
    std::this_thread::sleep_for(50ms);
    finish();
  });
  EXPECT_EQ(read(10), "ERR:read gone");
  worker.join();
  EXPECT_FALSE(stream->is_ok());
  EXPECT_EQ(read(10), "");
}

TEST_F(StreamFixture, DataBeforeAnOrderlyEndIsDeliveredBeforeTheEnd) {
  ASSERT_EQ(link->offer(bytes("last words")), StreamLink::Offer::Queued);
  link->peer_finished.store(true);
  finish();
  EXPECT_FALSE(stream->is_ok());
  EXPECT_EQ(read(4), "last");
  EXPECT_EQ(read(100), " words");
  EXPECT_EQ(read(100), "");
}

TEST_F(StreamFixture, CloseStopsDeliveryAtOnce) {
  ASSERT_EQ(link->offer(bytes("queued")), StreamLink::Offer::Queued);
  link->peer_finished.store(true);
  stream->close();
  EXPECT_FALSE(stream->is_ok());
  EXPECT_EQ(read(10), "");
}

TEST_F(StreamFixture, EmptyPayloadEndsTheStream) {
  ASSERT_EQ(link->offer(Bytes{}), StreamLink::Offer::Queued);
  ASSERT_EQ(link->offer(bytes("after")), StreamLink::Offer::Queued);
  EXPECT_EQ(read(10), "");
  EXPECT_FALSE(stream->is_ok());
  EXPECT_EQ(read(10), "");
}

TEST_F(StreamFixture, WritesReachTheWorkerInOrderAndWaitForRoom) {
  for (int i = 0; i < 16; ++i) ASSERT_EQ(write(std::to_string(i)), "ok");
  // The 17th write waits until the worker takes one.
  std::thread worker([&] {
    std::this_thread::sleep_for(50ms);
    Bytes out;
    ASSERT_EQ(link->take(out), StreamLink::Take::Item);
    EXPECT_EQ(out, bytes("0"));
  });
  EXPECT_EQ(write("16"), "ok");
  worker.join();
  for (int i = 1; i <= 16; ++i) {
    Bytes out;
    ASSERT_EQ(link->take(out), StreamLink::Take::Item);
    EXPECT_EQ(out, bytes(std::to_string(i)));
  }
  Bytes out;
  EXPECT_EQ(link->take(out), StreamLink::Take::Empty);
}

TEST_F(StreamFixture, AbandonedReadLosesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  bool timed_out = drain(ctx, [&]() -> awaitable<bool> {
    Bytes buffer(10);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 30ms);
    auto r = co_await (stream->read(buffer) || timer.async_wait(boost::asio::use_awaitable));
    co_return r.index() == 1;
  }());
  ASSERT_TRUE(timed_out);
  ASSERT_EQ(link->offer(bytes("kept")), StreamLink::Offer::Queued);
  EXPECT_EQ(read(10), "kept");
  EXPECT_TRUE(stream->is_ok());
}

TEST_F(StreamFixture, DroppedStreamEndsTheWorkerAtItsNextTake) {
  std::thread worker([&] {
    Bytes out;
    while (link->take(out) != StreamLink::Take::Gone) std::this_thread::sleep_for(1ms);
    finish();
  });
  stream.reset();  // waits for the worker
  worker.join();
  EXPECT_TRUE(link->worker_done());
  EXPECT_FALSE(link->connected.load());
}

// The worker's last payload and its orderly end land while a read is between
// looking into the queue and looking at its end: the payload must still be read.
TEST(WorkerStreamRace, LastPayloadBeforeAnOrderlyEndIsNeverLost) {
  boost::asio::io_context ctx;
  std::shared_ptr<StreamLink> current;
  std::atomic<int> round{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    std::atomic<int> spin{0};
    for (int seen = 0; !stop.load();) {
      if (round.load() == seen) continue;
      seen = round.load();
      // A varying delay spreads the offer over the reader's steps.
      // Like every worker, it holds the link until it is through with it: the
      // reader may drop its own as soon as it sees the worker done.
      const auto link = current;
      for (int k = 0; k < (seen * 37) % 400; ++k) spin.fetch_add(1, std::memory_order_relaxed);
      link->offer(bytes("x"));
      link->peer_finished.store(true);
      link->worker_finished();
      link->signal_done();
    }
  });
  int lost = 0;
  for (int i = 1; i <= 50000; ++i) {
    auto link = std::make_shared<StreamLink>(64, 16);
    WorkerStream stream(link, "read gone", "write gone");
    current = link;
    round.store(i);
    std::size_t n = drain(ctx, [&]() -> awaitable<std::size_t> {
      std::uint8_t buffer[10];
      auto r = co_await stream.read(buffer);
      co_return r ? *r : 999;
    }());
    while (!link->worker_done()) std::this_thread::yield();
    if (n != 1) ++lost;
  }
  stop.store(true);
  worker.join();
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace korvidane::comm::ether
