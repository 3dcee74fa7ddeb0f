#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/comm.hpp"
#include "core/datagram.hpp"
#include "core/deadline.hpp"
#include "core/io.hpp"
#include "core/registry.hpp"
#include "core/stop_signal.hpp"
#include "core/tests/engine/fakes.hpp"

namespace korvidane::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;

// A link that hands out scripted chunks: a number of bytes, 0 for the end, or
// an error.
class ChunkComm : public Comm {
 public:
  std::deque<std::expected<std::size_t, CommError>> chunks;
  int reads = 0;

  asio::awaitable<std::expected<std::size_t, CommError>> read(std::span<std::uint8_t> buffer) override {
    ++reads;
    if (chunks.empty()) co_return 0;
    auto next = chunks.front();
    chunks.pop_front();
    if (next && *next > 0) {
      *next = std::min(*next, buffer.size());
      for (std::size_t i = 0; i < *next; ++i) buffer[i] = static_cast<std::uint8_t>(counter++);
    }
    co_return next;
  }
  asio::awaitable<std::expected<void, CommError>> write(std::span<const std::uint8_t>) override {
    co_return std::expected<void, CommError>{};
  }
  bool is_ok() const override { return true; }
  void close() override {}

 private:
  int counter = 0;
};

TEST(ReadFull, FillsOverPartialReadsStopsAtEndAndPassesErrors) {
  asio::io_context ctx;
  {
    ChunkComm comm;
    comm.chunks = {3, 3, 4};
    std::vector<std::uint8_t> buffer(10);
    EXPECT_EQ(drain(ctx, read_full(comm, buffer)), true);
    EXPECT_EQ(comm.reads, 3);
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
  {
    ChunkComm comm;
    comm.chunks = {3, 0};
    std::vector<std::uint8_t> buffer(10);
    EXPECT_EQ(drain(ctx, read_full(comm, buffer)), false);
  }
  {
    ChunkComm comm;
    comm.chunks = {3, std::unexpected(CommError::io("reset"))};
    std::vector<std::uint8_t> buffer(10);
    EXPECT_EQ(drain(ctx, read_full(comm, buffer)), std::unexpected(CommError::io("reset")));
  }
  {
    ChunkComm comm;
    std::vector<std::uint8_t> empty;
    EXPECT_EQ(drain(ctx, read_full(comm, empty)), true);
    EXPECT_EQ(comm.reads, 0);
  }
}

class NamedIo : public IoFactory {
 public:
  NamedIo(std::string name, int tag)
      : IoFactory(IoDescriptor{
            std::move(name), EIoSystemType::Plc, "io.test.settings", ECommType::TcpClient, {ECommType::TcpClient}}),
        tag(tag) {}

  int tag;
};

class KindComm : public CommFactory {
 public:
  KindComm(ECommType type, int tag) : type_(type), tag(tag) {}
  ECommType comm_type() const override { return type_; }
  std::string_view view_id() const override { return "comm.test"; }
  JsonValue default_settings(std::string_view) const override { return JsonValue::object(); }
  std::expected<CommConnectorPtr, CommError> create_connector(const JsonValue&, MessageLog) const override {
    return std::unexpected(CommError::other("no"));
  }
  ECommType type_;
  int tag;
};

TEST(RegistryTest, LookupsMatchExactlyAndTheEarlierWins) {
  Registry registry;
  registry.add_io(std::make_unique<NamedIo>("Siemens S7 Plus", 1));
  registry.add_io(std::make_unique<NamedIo>("Modbus", 2));
  registry.add_io(std::make_unique<NamedIo>("Modbus", 3));
  registry.add_comm(std::make_unique<KindComm>(ECommType::Udp, 1));
  registry.add_comm(std::make_unique<KindComm>(ECommType::Udp, 2));

  ASSERT_NE(registry.io_factory("Modbus"), nullptr);
  EXPECT_EQ(static_cast<const NamedIo*>(registry.io_factory("Modbus"))->tag, 2);
  EXPECT_EQ(registry.io_factory("modbus"), nullptr);
  EXPECT_EQ(registry.io_factory("Siemens S7"), nullptr);
  EXPECT_EQ(static_cast<const KindComm*>(registry.comm_factory(ECommType::Udp))->tag, 1);
  EXPECT_EQ(registry.comm_factory(ECommType::TcpClient), nullptr);
  EXPECT_EQ(registry.ios().size(), 3u);
  EXPECT_EQ(registry.ios()[0]->name(), "Siemens S7 Plus");
}

class MinimalSession : public ProtocolSession {
 public:
  EDelivery delivery() const override { return EDelivery::Poll; }
  asio::awaitable<std::vector<PollValue>> poll() override { co_return std::vector<PollValue>{}; }
  asio::awaitable<std::expected<void, IoError>> write_pending(std::vector<WriteItem>) override {
    co_return std::expected<void, IoError>{};
  }
  bool is_ok() const override { return true; }
  const PollStats& poll_stats() const override { return stats; }
  PollStats stats;
};

class MinimalServer : public ServerHandler {
 public:
  asio::awaitable<void> serve_client(CommPtr, bool) override { co_return; }
  std::vector<PollValue> poll() override { return {}; }
  std::expected<void, IoError> write(std::string_view, const JsonValue&) override { return {}; }
};

TEST(DriverDefaults, FailWithTheirFixedTextsAndReleaseWhatTheyWereGiven) {
  asio::io_context ctx;
  NamedIo io("History", 0);
  SessionConfig config;

  auto comm = std::make_unique<ChunkComm>();
  EXPECT_EQ(drain(ctx, io.build_session(std::move(comm), config)).error().display(), "protocol has no session builder");
  EXPECT_EQ(drain(ctx, io.build_datagram_session(nullptr, config)).error().display(),
            "protocol has no datagram transport");
  EXPECT_EQ(drain(ctx, io.build_session_direct(config)).error().display(),
            "protocol does not manage its own transport");
  auto state = std::make_shared<ServerState>();
  EXPECT_EQ(io.build_server(config, state).error().display(), "protocol has no server");
  EXPECT_EQ(state.use_count(), 1);  // the refusal kept no reference

  MinimalSession session;
  EXPECT_EQ(drain(ctx, session.write_memory(0, 0, {1, 2})).error().display(), "protocol does not support memory write");
  EXPECT_TRUE(session.poll_blocks().empty());
  EXPECT_TRUE(session.memory_blocks().empty());
  EXPECT_FALSE(session.write_debounce().has_value());
  EXPECT_FALSE(session.take_discovered_variables().has_value());
  EXPECT_FALSE(io.manages_own_transport());
  EXPECT_FALSE(io.supports_memory_write());
}

TEST(DriverTypes, PollValueAndSettingsMap) {
  auto bad = PollValue::bad("v", "decode failed");
  EXPECT_TRUE(bad.value.is_null());
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.name_text(), "v");
  auto good = PollValue::good("v", JsonValue(3));
  EXPECT_TRUE(good.ok);
  EXPECT_TRUE(good.error.empty());

  class System : public IoSystem {
    std::string_view name() const override { return "T"; }
    EIoSystemType io_type() const override { return EIoSystemType::Other; }
    std::string_view settings_view_id() const override { return "io.t"; }
  } system;
  EXPECT_TRUE(system.get("never").is_null());
  system.set("k", JsonValue{1, 2});
  JsonValue copy = system.get("k");
  system.set("k", JsonValue("new"));
  EXPECT_EQ(copy, (JsonValue{1, 2}));
  EXPECT_EQ(system.get("k"), JsonValue("new"));
  EXPECT_TRUE(system.is_polling());
  EXPECT_EQ(io_system_type_name(EIoSystemType::Capture), "Capture");
  EXPECT_EQ(delivery_name(EDelivery::Datagram), "Datagram");
}

TEST(StopSignalTest, StickyAndRacedFromAnotherThread) {
  asio::io_context ctx;
  StopSignal stop;
  // A stop fired before anybody waits ends the next race at once, without
  // starting the operation.
  stop.fire();
  bool started = false;
  auto op = [&]() -> asio::awaitable<int> {
    started = true;
    co_return 1;
  };
  EXPECT_EQ(drain(ctx, until_stopped(stop, op())), std::nullopt);
  EXPECT_FALSE(started);

  // A wait pending on a pool thread is woken by a fire() from this thread; the
  // raced operation is cancelled and awaited.
  asio::thread_pool pool(2);
  StopSignal other;
  std::promise<bool> done;
  auto strand = asio::make_strand(pool);
  asio::co_spawn(strand, until_stopped(other, testing::block_forever()),
                 [&](std::exception_ptr e, bool completed) { done.set_value(!e && !completed); });
  std::this_thread::sleep_for(20ms);
  other.fire();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  pool.join();

  // An operation that finishes first yields its value.
  StopSignal idle;
  auto value = [&]() -> asio::awaitable<int> { co_return 42; };
  EXPECT_EQ(drain(ctx, until_stopped(idle, value())), 42);

  // A cancellation of the racing coroutine reaches the operation, which ends
  // as cancelled (not as stopped); the stop, fired later, finds no race left.
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(ctx, until_stopped(idle, testing::block_forever()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool) {
                   outcome = e;
                   finished = true;
                 }));
  ctx.restart();
  ctx.poll();
  cancel.emit(asio::cancellation_type::terminal);
  ctx.poll();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "not a cancellation";
  }
  idle.fire();
  ctx.poll();
}

TEST(StopSignalTest, WaitsStillPendingGoWithTheirContext) {
  // Coroutines that own the signal or list they wait on (a server's client
  // holding the server's stop signal): nothing but the shutdown of their
  // context can free them. A wait woken before that ends normally.
  struct Owner {
    StopSignal stop;
    std::mutex mutex;
    WaitList list;
  };
  for (const bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "strand" : "io_context");
    std::weak_ptr<Owner> seen;
    int woken = 0;
    {
      asio::io_context io;
      auto executor = on_strand ? asio::any_io_executor(asio::make_strand(io)) : io.get_executor();
      auto owner = std::make_shared<Owner>();
      seen = owner;
      auto wait_stop = [](std::shared_ptr<Owner> o) -> asio::awaitable<void> { co_await o->stop.wait(); };
      auto wait_list = [](std::shared_ptr<Owner> o) -> asio::awaitable<void> {
        std::unique_lock lock(o->mutex);
        co_await o->list.wait(lock);
      };
      auto raced = [](std::shared_ptr<Owner> o) -> asio::awaitable<void> {
        co_await until_stopped(o->stop, testing::block_forever());
      };
      StopSignal fired_later;
      auto wait_other = [&woken](StopSignal s) -> asio::awaitable<void> {
        co_await s.wait();
        ++woken;
      };
      asio::co_spawn(executor, wait_stop(owner), asio::detached);
      asio::co_spawn(executor, wait_list(owner), asio::detached);
      asio::co_spawn(executor, raced(owner), asio::detached);
      asio::co_spawn(executor, wait_other(fired_later), asio::detached);
      owner.reset();
      io.poll();
      fired_later.fire();
      io.poll();
      EXPECT_EQ(woken, 1);
      EXPECT_FALSE(seen.expired());
    }
    EXPECT_TRUE(seen.expired());
  }
}

TEST(AsyncMutexTest, ExcludesAcrossThreadsAndFreesOnCancelOrDrop) {
  // Coroutines on four threads hold the lock across a suspension; no two are
  // ever inside at once, none is lost, and none fails (a waiter woken on one
  // thread while another still released the lock for it once did).
  {
    asio::thread_pool pool(4);
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> entries{0};
    std::atomic<int> failures{0};
    auto worker = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await mutex.lock();
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        co_await asio::post(ex, asio::use_awaitable);
        inside.fetch_sub(1);
        entries.fetch_add(1);
      }
    };
    for (int w = 0; w < 4; ++w)
      asio::co_spawn(pool, worker(), [&](std::exception_ptr e) {
        if (e) failures.fetch_add(1);
      });
    pool.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(entries.load(), 800);
  }

  // A cancelled wait takes nothing; a holder whose frame is dropped
  // unfinished frees the lock.
  asio::io_context ctx;
  AsyncMutex mutex;
  auto body = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await mutex.lock();
    CO_ASSERT(held);
    asio::steady_timer timer(ex);
    // Each form of the wait, cancelled while another holds the lock: lock
    // yields an empty guard, lock_or_throw throws operation_aborted.
    for (const bool throwing : {false, true}) {
      asio::cancellation_signal cancel;
      std::exception_ptr failure;
      std::optional<bool> got_guard;
      auto done = [&](std::exception_ptr e, AsyncMutex::Guard g) {
        failure = e;
        got_guard = static_cast<bool>(g);
      };
      asio::co_spawn(ex, throwing ? mutex.lock_or_throw() : mutex.lock(),
                     asio::bind_cancellation_slot(cancel.slot(), done));
      co_await asio::post(ex, asio::use_awaitable);
      cancel.emit(asio::cancellation_type::terminal);
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
      CO_ASSERT(got_guard.has_value());
      EXPECT_FALSE(*got_guard);
      EXPECT_EQ(failure != nullptr, throwing);
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const boost::system::system_error& e) {
          EXPECT_EQ(e.code(), asio::error::operation_aborted);
        }
      }
    }
    // The lock goes to the longest waiter: a holder that releases and locks
    // again at once comes after the one already waiting.
    std::vector<char> order;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto g = co_await mutex.lock();
          order.push_back('w');
        },
        asio::detached);
    co_await asio::post(ex, asio::use_awaitable);
    held.release();
    held = co_await mutex.lock();
    order.push_back('h');
    EXPECT_EQ(order, (std::vector<char>{'w', 'h'}));
    held.release();

    // A holder parked forever, ended by a race, gives the lock back.
    auto holder = [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      co_await testing::block_forever();
    };
    timer.expires_after(20ms);
    co_await (holder() || timer.async_wait(asio::use_awaitable));
    asio::steady_timer bound(ex, 2s);
    auto again = co_await (mutex.lock() || bound.async_wait(asio::use_awaitable));
    CO_ASSERT(again.index() == 0 && std::get<0>(again));
  };
  drain(ctx, body());
}

// An operation bounded by a deadline: answered in time, out of time, or the
// whole race cancelled from outside, which must not read as a time-out. Both
// shapes: the timer raced with ||, and within_deadline.
TEST(DeadlineTest, AnsweredTimedOutOrCancelledFromOutside) {
  enum class Outcome { None, Answered, TimedOut, Cancelled };
  using Bounded = std::function<asio::awaitable<void>(asio::awaitable<void>, std::chrono::milliseconds, Outcome&)>;
  const Bounded raced = [](asio::awaitable<void> op, std::chrono::milliseconds limit,
                           Outcome& out) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    try {
      auto raced = co_await (std::move(op) || deadline_wait(timer));
      if (raced.index() == 0) {
        out = Outcome::Answered;
        co_return;
      }
      throw_if_cancelled(std::get<1>(raced));
      out = Outcome::TimedOut;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) out = Outcome::Cancelled;
    }
  };
  const Bounded within = [](asio::awaitable<void> op, std::chrono::milliseconds limit,
                            Outcome& out) -> asio::awaitable<void> {
    auto answered = [](asio::awaitable<void> o) -> asio::awaitable<bool> {
      co_await std::move(o);
      co_return true;
    };
    try {
      auto done = co_await within_deadline(std::chrono::steady_clock::now() + limit, answered(std::move(op)));
      out = done ? Outcome::Answered : Outcome::TimedOut;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) out = Outcome::Cancelled;
    }
  };
  auto soon = []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto fire_soon = [](StopSignal s) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    s.fire();
  };
  for (const auto& [name, bounded] : {std::pair{"||", raced}, std::pair{"within_deadline", within}}) {
    SCOPED_TRACE(name);
    asio::io_context ctx;
    Outcome out = Outcome::None;
    drain(ctx, bounded(soon(), 5s, out));
    EXPECT_EQ(out, Outcome::Answered);
    out = Outcome::None;
    drain(ctx, bounded(testing::block_forever(), 10ms, out));
    EXPECT_EQ(out, Outcome::TimedOut);

    out = Outcome::None;
    StopSignal stop;
    asio::co_spawn(ctx, fire_soon(stop), asio::detached);
    EXPECT_FALSE(drain(ctx, until_stopped(stop, bounded(testing::block_forever(), 5s, out))));
    EXPECT_EQ(out, Outcome::Cancelled);
  }
}

// One watch over operation after operation: its timer stays set from one to
// the next, yet each operation ends at its own deadline: one earlier than the
// timer is set for, one moved later while it runs, one after the timer fired
// with nothing running. A cancellation from outside is no passed deadline.
TEST(DeadlineWatchTest, EachOperationEndsAtItsOwnDeadline) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  asio::io_context ctx;
  auto wait = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto fire_soon = [](StopSignal s) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    s.fire();
  };
  auto body = [&]() -> asio::awaitable<void> {
    DeadlineWatch watch;  // its timer goes with it at the end
    // Answered in time; the timer stays set 5 s ahead.
    Clock::time_point far = Clock::now() + 5s;
    EXPECT_TRUE(co_await watch.run(far, wait(1ms)));
    // An earlier deadline sets it again: the silent operation ends at 30 ms, not at 5 s.
    auto t0 = Clock::now();
    Clock::time_point near = t0 + 30ms;
    EXPECT_FALSE(co_await watch.run(near, testing::block_forever()));
    EXPECT_LT(Clock::now() - t0, 2s);
    // The timer fires at 40 ms while the operation runs, finds the deadline
    // moved to 200 ms and waits on: the operation answers at 100 ms, in time.
    Clock::time_point moving = Clock::now() + 40ms;
    auto mover = [&]() -> asio::awaitable<void> {
      moving = Clock::now() + 200ms;
      co_await wait(100ms);
    };
    EXPECT_TRUE(co_await watch.run(moving, mover()));
    // Set for 50 ms, the timer fires with nothing running; the next operation
    // still ends at its deadline.
    Clock::time_point short_one = Clock::now() + 50ms;
    EXPECT_TRUE(co_await watch.run(short_one, wait(1ms)));
    co_await wait(300ms);
    t0 = Clock::now();
    Clock::time_point after_idle = t0 + 30ms;
    EXPECT_FALSE(co_await watch.run(after_idle, testing::block_forever()));
    EXPECT_LT(Clock::now() - t0, 2s);
    // Cancelled from outside: the operation's own end, not a passed deadline.
    StopSignal stop;
    asio::co_spawn(co_await asio::this_coro::executor, fire_soon(stop), asio::detached);
    Clock::time_point later = Clock::now() + 5s;
    bool timed_out = false;
    auto stopped = [&]() -> asio::awaitable<void> {
      try {
        timed_out = !co_await watch.run(later, testing::block_forever());
      } catch (const boost::system::system_error&) {
      }
    };
    EXPECT_FALSE(co_await until_stopped(stop, stopped()));
    EXPECT_FALSE(timed_out);
  };
  const auto t0 = Clock::now();
  drain(ctx, body());
  EXPECT_LT(Clock::now() - t0, 3s);
}

// A UDP link for the test, standing in for the real transport.
class UdpLink : public DatagramTransport {
 public:
  explicit UdpLink(asio::any_io_executor ex)
      : socket_(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::awaitable<std::expected<std::optional<ReceivedDatagram>, CommError>> recv_from(
      std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket_.get_executor(), timeout);
    asio::ip::udp::endpoint from;
    auto result =
        co_await (socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from, asio::use_awaitable) ||
                  timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) co_return std::nullopt;
    co_return ReceivedDatagram{std::get<0>(result), IpEndpoint{from.address(), from.port()}};
  }
  asio::awaitable<std::expected<void, CommError>> send_to(std::span<const std::uint8_t> data,
                                                          const DatagramEndpoint& peer) override {
    const auto& ip = std::get<IpEndpoint>(peer);
    co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), asio::ip::udp::endpoint(ip.address, ip.port),
                                   asio::use_awaitable);
    co_return std::expected<void, CommError>{};
  }
  DatagramEndpoint local_endpoint() const override {
    auto ep = socket_.local_endpoint();
    return IpEndpoint{ep.address(), ep.port()};
  }
  bool is_ok() const override { return true; }
  void close() override {}

 private:
  asio::ip::udp::socket socket_;
};

struct UdpPeer {
  explicit UdpPeer(asio::io_context& ctx)
      : socket(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  DatagramEndpoint endpoint() const {
    auto ep = socket.local_endpoint();
    return IpEndpoint{ep.address(), ep.port()};
  }
  asio::ip::udp::socket socket;
};

asio::awaitable<void> send_from(asio::ip::udp::socket& socket, asio::ip::udp::endpoint to,
                                std::vector<std::uint8_t> bytes) {
  co_await socket.async_send_to(asio::buffer(bytes), to, asio::use_awaitable);
}

// The peer ignores the first request; to the second, a stranger answers first
// with the right id, then the peer with a wrong id, then the peer correctly.
TEST(DatagramRequest, RetriesIgnoresStrangersAndWrongIdsAndCountsLostReplies) {
  asio::io_context ctx;
  UdpLink link(ctx.get_executor());
  UdpPeer peer(ctx);
  UdpPeer stranger(ctx);
  int requests_seen = 0;
  // (Byte lists are built outside the coroutine: g++ 12 cannot keep a braced
  // list alive across a co_await.)
  const std::vector<std::uint8_t> from_stranger{0x12, 0x34, 0xEE}, wrong_id{0x99, 0x99, 0xDD}, right{0x12, 0x34, 0x01};

  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(64);
        asio::ip::udp::endpoint client;
        co_await peer.socket.async_receive_from(asio::buffer(buf), client, asio::use_awaitable);
        ++requests_seen;  // dropped
        co_await peer.socket.async_receive_from(asio::buffer(buf), client, asio::use_awaitable);
        ++requests_seen;
        co_await send_from(stranger.socket, client, from_stranger);
        co_await send_from(peer.socket, client, wrong_id);
        co_await send_from(peer.socket, client, right);
      },
      asio::detached);

  const std::vector<std::uint8_t> request{0x12, 0x34, 0x00};
  std::vector<std::uint8_t> receive(256);
  std::uint64_t lost = 0;
  auto reply = drain(ctx, datagram_request(link, peer.endpoint(), request, receive, 200ms, 1, lost));
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ(**reply, (std::vector<std::uint8_t>{0x12, 0x34, 0x01}));
  EXPECT_EQ(requests_seen, 2);
  EXPECT_EQ(lost, 0u);
}

TEST(DatagramRequest, NoMatchingReplyAfterAllAttemptsCountsOneLost) {
  struct Case {
    const char* what;
    bool stranger_answers;
  };
  for (const Case c : {Case{"silence", false}, Case{"only a stranger answers", true}}) {
    asio::io_context ctx;
    UdpLink link(ctx.get_executor());
    UdpPeer peer(ctx);
    UdpPeer stranger(ctx);
    int requests_seen = 0;
    const std::vector<std::uint8_t> stranger_reply{0x00, 0x07, 0x01};
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(64);
          asio::ip::udp::endpoint client;
          for (;;) {
            co_await peer.socket.async_receive_from(asio::buffer(buf), client, asio::use_awaitable);
            ++requests_seen;
            if (c.stranger_answers) co_await send_from(stranger.socket, client, stranger_reply);
          }
        },
        asio::detached);
    const std::vector<std::uint8_t> request{0x00, 0x07};
    std::vector<std::uint8_t> receive(256);
    std::uint64_t lost = 5;
    auto reply =
        drain(ctx, [&]() -> asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, CommError>> {
          auto r = co_await datagram_request(link, peer.endpoint(), request, receive, 50ms, 1, lost);
          peer.socket.close();  // ends the responder so the context runs dry
          co_return r;
        }());
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_FALSE(reply->has_value()) << c.what;
    EXPECT_EQ(requests_seen, 2) << c.what;
    EXPECT_EQ(lost, 6u) << c.what;
  }
}

// A transport that never receives anything and remembers how long each
// receive was asked to wait.
class SilentLink : public DatagramTransport {
 public:
  std::vector<std::chrono::nanoseconds> waits;
  int sends = 0;
  asio::awaitable<std::expected<std::optional<ReceivedDatagram>, CommError>> recv_from(
      std::span<std::uint8_t>, std::chrono::nanoseconds timeout) override {
    waits.push_back(timeout);
    co_return std::nullopt;
  }
  asio::awaitable<std::expected<void, CommError>> send_to(std::span<const std::uint8_t>,
                                                          const DatagramEndpoint&) override {
    ++sends;
    co_return std::expected<void, CommError>{};
  }
  DatagramEndpoint local_endpoint() const override { return MacAddress{}; }
  bool is_ok() const override { return true; }
  void close() override {}
};

// The longest time-out the type holds still waits, instead of overflowing
// into a deadline that has already passed.
TEST(DatagramRequest, LongestTimeOutStillWaits) {
  asio::io_context ctx;
  SilentLink link;
  const std::vector<std::uint8_t> request{0x00, 0x01};
  std::vector<std::uint8_t> receive(16);
  std::uint64_t lost = 0;
  auto reply =
      drain(ctx, datagram_request(link, MacAddress{}, request, receive, std::chrono::nanoseconds::max(), 0, lost));
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->has_value());
  EXPECT_EQ(link.sends, 1);
  ASSERT_EQ(link.waits.size(), 1u);
  EXPECT_GT(link.waits[0], std::chrono::hours(24 * 365));
  EXPECT_EQ(lost, 1u);
}

TEST(DatagramEndpointTest, Text) {
  EXPECT_EQ(endpoint_to_string(IpEndpoint{asio::ip::make_address("192.0.2.1"), 502}), "192.0.2.1:502");
  EXPECT_EQ(endpoint_to_string(IpEndpoint{asio::ip::make_address("::1"), 502}), "[::1]:502");
  EXPECT_EQ(endpoint_to_string(MacAddress{0x00, 0x1b, 0xAA, 0x02, 0x03, 0xff}), "00:1b:aa:02:03:ff");
}

}  // namespace
}  // namespace korvidane::core
