/*
 * Plays the device against a ModbusSession and checks what goes over the wire and what the session
 * reports. Most tests hand the client end of a TCP pair to the session and spawn a coroutine that
 * reads requests from the other end and answers them by a script: reversed, in pieces, late,
 * wrongly or not at all. Then poll or write_pending runs on the same executor, and its values,
 * errors and link state are compared. The device coroutines refer to locals of the test, so they
 * have to be spawned before the call they serve and must end before those locals go. The last test
 * does the same over UDP with a socket of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/ip/udp.hpp>

#include "comm/udp/comm_udp.hpp"
#include "core/deadline.hpp"
#include "io/modbus/factory.hpp"
#include "io/modbus/session.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::modbus {
namespace {

namespace asio = boost::asio;
using testing::run;
using testing::tcp_pair;

// The defaults describe a whole holding register. With `bits` 1 the variable is the single bit
// `bit` of the register at `address`, and its type name stays "ushort" unless the caller changes
// it.
ModbusVariable reg(std::string name, std::uint16_t address, std::uint32_t bits = 16, std::uint8_t bit = 0,
                   ModbusArea area = ModbusArea::HoldingRegister) {
  ModbusVariable v;
  v.name = std::move(name);
  v.type_name = bits == 32 ? "uint" : "ushort";
  v.size_in_bits = bits;
  v.address = address;
  v.area = area;
  v.bit = bit;
  return v;
}

ModbusVariable coil(std::string name, std::uint16_t address) {
  ModbusVariable v = reg(std::move(name), address, 1, 0, ModbusArea::Coil);
  v.type_name = "Bool";
  return v;
}

// `data` starts behind the function code. In a read request data[0..1] is therefore the start
// address and data[2..3] the quantity, both high byte first.
struct Frame {
  std::uint16_t tid;
  std::uint8_t unit, function;
  Bytes data;
};

// The device side: reads one MBAP request.
asio::awaitable<std::optional<Frame>> read_frame(core::Comm& c) {
  // The six bytes are transaction id, protocol id and length, two each. The length counts what
  // follows, unit id and function code included: a plain read request has length 6 and leaves four
  // data bytes.
  Bytes head(6);
  auto h = co_await core::read_full(c, head);
  // Two ways to end: the read failed, or it reported false instead of a full buffer. Both give an
  // empty result, which the device loops take as the end of the link.
  if (!h || !*h) co_return std::nullopt;
  Bytes body(static_cast<std::size_t>(head[4] << 8 | head[5]));
  auto b = co_await core::read_full(c, body);
  if (!b || !*b) co_return std::nullopt;
  co_return Frame{static_cast<std::uint16_t>(head[0] << 8 | head[1]), body[0], body[1],
                  Bytes(body.begin() + 2, body.end())};
}

// An MBAP reply has the same layout as a request, so the request builder serves for both. The
// caller passes the request's `tid` through, or another one to make a stray reply.
Bytes reply(std::uint16_t tid, std::uint8_t unit, std::uint8_t fn, Bytes data) {
  ModbusRequest r{std::move(data), tid, unit, fn};
  return build_request_frame(r, ModbusFraming::MbapStream, 0);
}

// A read reply whose registers each hold their own address.
Bytes address_reply(const Frame& f) {
  std::uint16_t start = static_cast<std::uint16_t>(f.data[0] << 8 | f.data[1]);
  std::uint16_t qty = static_cast<std::uint16_t>(f.data[2] << 8 | f.data[3]);
  // The data opens with the byte count, two for each register. A read of one register at 260 gives
  // 2, 0x01, 0x04, which decodes to 260 again, so a value put under the wrong variable shows up at
  // once.
  Bytes d{static_cast<std::uint8_t>(2 * qty)};
  for (std::uint16_t r = 0; r < qty; ++r) {
    d.push_back(static_cast<std::uint8_t>((start + r) >> 8));
    d.push_back(static_cast<std::uint8_t>(start + r));
  }
  return reply(f.tid, f.unit, f.function, d);
}

std::vector<ModbusVariable> twenty_blocks() {
  std::vector<ModbusVariable> vars;
  // The addresses 0, 20, ... 380 lie far enough apart that the session reads each in a request of
  // its own. The tests rely on this: 20 variables mean 20 requests, and variable i reads i * 20.
  for (std::uint16_t i = 0; i < 20; ++i)
    vars.push_back(reg("r" + std::to_string(i), static_cast<std::uint16_t>(i * 20)));
  return vars;
}

TEST(ModbusSession, PipelinesBatchesAndMatchesRepliesByTransactionId) {
  run([]() -> asio::awaitable<void> {
    auto link = co_await tcp_pair();
    ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                    twenty_blocks(), true, false, 8);
    std::vector<std::vector<std::uint16_t>> batches;
    auto device = [&]() -> asio::awaitable<void> {
      // 8 + 8 + 4 covers the 20 blocks at a limit of 8. The device answers nothing until a whole
      // group has arrived, so a client that kept fewer requests in flight would leave it waiting.
      for (std::size_t size : {8u, 8u, 4u}) {
        std::vector<Frame> got;
        for (std::size_t i = 0; i < size; ++i) got.push_back(*co_await read_frame(*link.server));
        batches.emplace_back();
        for (auto& f : got) batches.back().push_back(f.tid);
        // Answer in reverse order, with a stranger's transaction id in between.
        Bytes out;
        for (auto it = got.rbegin(); it != got.rend(); ++it) {
          auto r = address_reply(*it);
          out.insert(out.end(), r.begin(), r.end());
          // The stray follows the first reply, while seven requests are still open. Id 999 is
          // outside the ids 0 to 19 of this poll, and its value 0xEEEE matches no block, so taking
          // it for a reply would be seen.
          if (it == got.rbegin()) {
            auto stray = reply(999, 1, 3, Bytes{2, 0xEE, 0xEE});
            out.insert(out.end(), stray.begin(), stray.end());
          }
        }
        co_await link.server->write(out);
      }
    };
    // Started before the poll, which cannot finish without its answers. Both share one executor
    // and take turns where they wait, so the plain locals they share need no lock.
    asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
    auto values = co_await s.poll();
    EXPECT_EQ(batches, (std::vector<std::vector<std::uint16_t>>{
                           {0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14, 15}, {16, 17, 18, 19}}));
    // A gtest ASSERT leaves by a plain `return`, which a coroutine does not allow; CO_ASSERT
    // stands in for it. It guards the indexing below.
    CO_ASSERT((values.size()) == (20u));
    for (std::size_t i = 0; i < 20; ++i) {
      EXPECT_TRUE(values[i].ok) << values[i].error;
      EXPECT_EQ(values[i].value, i * 20);
    }
    // Each of the 20 requests used one id, starting from 0; the stray reply used none.
    EXPECT_EQ(s.client().next_transaction_id(), 20);
    // The statistics count the poll as one good read, not its 20 requests.
    EXPECT_EQ(s.poll_stats().read.good, 1u);
  });
}

// Replies cut at every place (inside the header, between header and body,
// across two replies) arrive in pieces; each is put back together, pipelined
// or one request at a time.
TEST(ModbusSession, RepliesSplitAcrossReadsAreReassembled) {
  for (std::size_t limit : {8u, 1u}) {
    run([limit]() -> asio::awaitable<void> {
      auto link = co_await tcp_pair();
      ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                      twenty_blocks(), true, false, limit);
      // Serves two polls of 20 blocks, in batches of `limit`.
      auto device = [&]() -> asio::awaitable<void> {
        std::size_t cut = 1;
        for (std::size_t left = 40; left > 0;) {
          // Keeps a batch within one poll. At limit 8, `left` goes 40, 32, 24, 20, so the batches
          // are 8, 8, 4 and then the same again. A batch reaching into the second poll would wait
          // for requests that are not sent until the first has been answered.
          const std::size_t batch = std::min(limit, left % 20 == 0 ? std::size_t{20} : left % 20);
          left -= batch;
          Bytes out;
          for (std::size_t i = 0; i < batch; ++i) {
            auto f = co_await read_frame(*link.server);
            if (!f) co_return;
            auto r = address_reply(*f);
            out.insert(out.end(), r.begin(), r.end());
          }
          // Each reply here is 11 bytes long: six of header, unit id, function code, byte count
          // and one register. Pieces of another size therefore cut successive replies at different
          // places.
          for (std::size_t at = 0; at < out.size(); at += cut) {
            const std::size_t n = std::min(cut, out.size() - at);
            co_await link.server->write(std::span<const std::uint8_t>(out).subspan(at, n));
            // The pause lets the client read this piece before the next one is written; without it
            // several pieces could arrive as one.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
          }
          // The piece size changes after each batch: 1, 5, 9, 13, 4, 8, 12, 16, 7 and so on. It
          // never falls to 0, which would keep the loop above from advancing.
          cut = cut % 13 + 4;
        }
      };
      asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
      for (int round = 0; round < 2; ++round) {
        auto values = co_await s.poll();
        CO_ASSERT(values.size() == 20u);
        for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(values[i].value, i * 20) << limit << " " << values[i].error;
      }
      EXPECT_TRUE(s.is_ok());
    });
  }
}

TEST(ModbusSession, TransactionIdsWrapWithinABatch) {
  run([]() -> asio::awaitable<void> {
    auto link = co_await tcp_pair();
    std::vector<ModbusVariable> vars;
    for (std::uint16_t i = 0; i < 4; ++i)
      vars.push_back(reg("r" + std::to_string(i), static_cast<std::uint16_t>(i * 20)));
    ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()), vars, true,
                    false, 8);
    // Two ids remain before the 16-bit counter wraps, so a batch of four crosses the wrap while
    // all its requests are open, and the replies have to be matched on both sides of it.
    s.client().set_next_transaction_id(65534);
    std::vector<std::uint16_t> tids;
    auto device = [&]() -> asio::awaitable<void> {
      std::vector<Frame> got;
      for (int i = 0; i < 4; ++i) got.push_back(*co_await read_frame(*link.server));
      Bytes out;
      for (auto it = got.rbegin(); it != got.rend(); ++it) {
        // The loop runs from the last request to the first, so inserting at the front restores the
        // order in which the requests arrived.
        tids.insert(tids.begin(), it->tid);
        auto r = address_reply(*it);
        out.insert(out.end(), r.begin(), r.end());
      }
      co_await link.server->write(out);
    };
    asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
    auto values = co_await s.poll();
    EXPECT_EQ(tids, (std::vector<std::uint16_t>{65534, 65535, 0, 1}));
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i].value, i * 20) << values[i].error;
    EXPECT_EQ(s.client().next_transaction_id(), 2);
  });
}

TEST(ModbusSession, PeerClosingMidBatchFailsTheRestOfTheCycle) {
  run([]() -> asio::awaitable<void> {
    auto link = co_await tcp_pair();
    ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                    twenty_blocks(), true, false, 8);
    auto device = [&]() -> asio::awaitable<void> {
      std::vector<Frame> got;
      for (int i = 0; i < 8; ++i) got.push_back(*co_await read_frame(*link.server));
      // Three answers and then the end of the link. At a limit of 8 the client can have sent at
      // most 11 requests by then, so the later blocks fail without having been asked for.
      for (int i = 0; i < 3; ++i) co_await link.server->write(address_reply(got[i]));
      link.server.reset();
    };
    asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
    auto values = co_await s.poll();
    CO_ASSERT((values.size()) == (20u));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(values[i].ok);
    // The same error covers requests that were waiting for a reply and those never sent; the three
    // values already received stay valid.
    for (std::size_t i = 3; i < 20; ++i) EXPECT_EQ(values[i].error, "protocol error: connection closed by peer") << i;
    EXPECT_FALSE(s.is_ok());
  });
}

// True when the device sees the link end within `wait`: the client gave it up
// on the wire, not only in its own flag.
asio::awaitable<bool> device_sees_end(core::Comm& device, std::chrono::milliseconds wait) {
  Bytes buffer(64);
  // Requests still lying in the link are read and dropped until the end shows. Each read gets a
  // fresh deadline of `wait`, so the limit is on silence and not on the whole call.
  for (;;) {
    auto got = co_await core::within_deadline(std::chrono::steady_clock::now() + wait, device.read(buffer));
    // The outer result is empty when the deadline passed, which means the link is still open. A
    // failed read or one of zero bytes inside it means the link has ended.
    if (!got) co_return false;
    if (!*got || **got == 0) co_return true;
  }
}

TEST(ModbusSession, SilentDeviceFailsTheRequestAndClosesTheLink) {
  for (std::size_t limit : {1u, 8u}) {
    SCOPED_TRACE(limit);
    run([limit]() -> asio::awaitable<void> {
      // No device coroutine is started: `link.server` stays open and silent, so the failure has to
      // come from the reply timeout and not from a closed connection.
      auto link = co_await tcp_pair();
      ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                      std::vector<ModbusVariable>{reg("a", 0), reg("b", 100)}, true, false, limit);
      s.client().set_reply_timeout(std::chrono::milliseconds(200));
      auto values = co_await s.poll();
      CO_ASSERT((values.size()) == (2u));
      EXPECT_FALSE(values[0].ok);
      EXPECT_NE(values[0].error.find("no reply within"), std::string::npos) << values[0].error;
      EXPECT_FALSE(s.is_ok());
      // The session still exists (the connection task keeps it until it
      // tries again), yet the device already sees the link closed.
      EXPECT_TRUE(co_await device_sees_end(*link.server, std::chrono::seconds(3)));
    });
  }
}

// A device that answers its oldest request only and then waits for the next
// request before it answers again: the client sends one more request as each
// reply comes, never waiting for a whole batch, and never has more than its
// limit in flight.
TEST(ModbusSession, SendsOneMoreRequestAsEachReplyArrives) {
  run([]() -> asio::awaitable<void> {
    auto link = co_await tcp_pair();
    ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                    twenty_blocks(), true, false, 8);
    s.client().set_reply_timeout(std::chrono::milliseconds(2000));
    std::vector<std::uint16_t> order;
    std::size_t most_pending = 0;
    auto device = [&]() -> asio::awaitable<void> {
      std::deque<Frame> pending;
      std::size_t received = 0;
      // Takes one request into `pending`, and returns false once the link has ended so that the
      // device stops instead of using an empty result.
      auto take = [&]() -> asio::awaitable<bool> {
        auto f = co_await read_frame(*link.server);
        if (!f) co_return false;
        pending.push_back(*f);
        ++received;
        most_pending = std::max(most_pending, pending.size());
        co_return true;
      };
      for (int i = 0; i < 8; ++i)
        if (!co_await take()) co_return;
      // Each answer lowers `pending` to seven and the next request brings it back to eight. If the
      // client waited for the whole batch first, take() would get nothing, the device would answer
      // no more and the open requests would time out.
      while (!pending.empty()) {
        order.push_back(pending.front().tid);
        co_await link.server->write(address_reply(pending.front()));
        pending.pop_front();
        // After the 20th request there is nothing more to wait for, so the remaining eight are
        // answered in a row.
        if (received < 20 && !co_await take()) co_return;
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
    auto values = co_await s.poll();
    CO_ASSERT(values.size() == 20u);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(values[i].value, i * 20) << i << ": " << values[i].error;
    std::vector<std::uint16_t> in_order(20);
    for (std::uint16_t i = 0; i < 20; ++i) in_order[i] = i;
    EXPECT_EQ(order, in_order);
    EXPECT_EQ(most_pending, 8u);
    EXPECT_EQ(s.client().next_transaction_id(), 20);
  });
}

// The window spans the limit from the oldest unanswered request: a device that
// answers every request but the first gets no more than the limit, so the
// transaction ids in flight never repeat. The first fails for want of a
// reply, the answered ones keep their values, the unsent ones find the link
// closed.
TEST(ModbusSession, OldestUnansweredRequestHoldsTheWindow) {
  run([]() -> asio::awaitable<void> {
    auto link = co_await tcp_pair();
    std::vector<ModbusVariable> vars;
    for (std::uint16_t i = 0; i < 10; ++i)
      vars.push_back(reg("r" + std::to_string(i), static_cast<std::uint16_t>(i * 20)));
    ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()), vars, true,
                    false, 4);
    s.client().set_reply_timeout(std::chrono::milliseconds(300));
    std::size_t received = 0;
    auto device = [&]() -> asio::awaitable<void> {
      while (auto f = co_await read_frame(*link.server)) {
        // The count is compared before it is raised, so the first request sees 0 and gets no
        // answer, while the later ones do.
        if (received++ > 0) co_await link.server->write(address_reply(*f));
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
    auto values = co_await s.poll();
    CO_ASSERT(values.size() == 10u);
    EXPECT_NE(values[0].error.find("no reply within"), std::string::npos) << values[0].error;
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(values[i].value, i * 20) << i << ": " << values[i].error;
    // Requests 1 to 3 were answered, yet request 0 still holds the start of the window, so ids 0
    // to 3 are the whole window of 4 and request 4 is not sent. When request 0 times out the link
    // closes, and blocks 4 to 9 fail with that.
    for (std::size_t i = 4; i < 10; ++i) EXPECT_EQ(values[i].error, "protocol error: connection closed by peer") << i;
    EXPECT_FALSE(s.is_ok());
    EXPECT_TRUE(co_await device_sees_end(*link.server, std::chrono::seconds(3)));
    EXPECT_EQ(received, 4u);
  });
}

// A device that answers every request with an empty MBAP frame (a header
// whose length leaves no room for unit id and function code) keeps the link
// busy without ever answering: a run of them closes it like a silent device.
TEST(ModbusSession, ARunOfEmptyFramesClosesTheLink) {
  for (std::size_t limit : {1u, 8u}) {
    SCOPED_TRACE(limit);
    run([limit]() -> asio::awaitable<void> {
      auto link = co_await tcp_pair();
      ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                      twenty_blocks(), true, false, limit);
      s.client().set_reply_timeout(std::chrono::milliseconds(2000));
      auto device = [&]() -> asio::awaitable<void> {
        while (auto f = co_await read_frame(*link.server)) {
          // Length 0 and length 1 (a unit id alone) by turns.
          Bytes out = address_reply(*f);
          // The length field and the bytes sent have to agree: an even id gives length 0 and 6
          // bytes, an odd one length 1 and 7 bytes. Otherwise the client would take part of the
          // next header as the body of this frame.
          out[4] = 0;
          out[5] = static_cast<std::uint8_t>(f->tid % 2);
          out.resize(6 + out[5]);
          co_await link.server->write(out);
        }
      };
      asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
      std::vector<core::PollValue> values;
      // Stops at the poll that closed the link, so `values` keeps the errors of that poll, the one
      // that names the reason. The bound of five ends the loop if the link never closes.
      for (int poll = 0; poll < 5 && s.is_ok(); ++poll) values = co_await s.poll();
      EXPECT_FALSE(s.is_ok());
      EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](const core::PollValue& v) {
        return v.error.ends_with("3 empty replies in a row; the link is closed to reconnect");
      }));
      EXPECT_TRUE(co_await device_sees_end(*link.server, std::chrono::seconds(3)));
    });
  }
  // One empty frame between real replies is only that request's failure.
  run([]() -> asio::awaitable<void> {
    auto link = co_await tcp_pair();
    ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                    std::vector<ModbusVariable>{reg("a", 0)}, true, false, 1);
    s.client().set_reply_timeout(std::chrono::milliseconds(2000));
    auto device = [&]() -> asio::awaitable<void> {
      for (int n = 0; auto f = co_await read_frame(*link.server); ++n) {
        Bytes out = address_reply(*f);
        if (n % 2 == 0) out.resize(7), out[5] = 1;  // the header and unit id alone
        co_await link.server->write(out);
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
    // Polls 0, 2 and 4 get an empty frame, three in all, the number that closes the link when they
    // come in a row. The real replies in polls 1 and 3 start the count again, so the session stays
    // usable.
    for (int poll = 0; poll < 6; ++poll) {
      auto values = co_await s.poll();
      CO_ASSERT(values.size() == 1u);
      EXPECT_EQ(values[0].ok, poll % 2 == 1) << poll << ": " << values[0].error;
      EXPECT_TRUE(s.is_ok()) << poll;
    }
  });
}

// Each batch is answered well within the reply timeout, the three together
// take longer than it: every request has its deadline from its own write, the
// cycle as a whole none.
TEST(ModbusSession, EachRequestHasItsOwnReplyDeadline) {
  run(
      []() -> asio::awaitable<void> {
        auto link = co_await tcp_pair();
        ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                        twenty_blocks(), true, false, 8);
        s.client().set_reply_timeout(std::chrono::milliseconds(500));
        auto ex = co_await asio::this_coro::executor;
        auto device = [&]() -> asio::awaitable<void> {
          for (std::size_t size : {8u, 8u, 4u}) {
            std::vector<Frame> got;
            for (std::size_t i = 0; i < size; ++i) got.push_back(*co_await read_frame(*link.server));
            // Three pauses of 250 ms make at least 750 ms, more than the 500 ms timeout, while
            // each batch waits for about half of it. A single deadline for the whole poll would
            // fail the last batch.
            asio::steady_timer pause(ex, std::chrono::milliseconds(250));
            co_await pause.async_wait(asio::use_awaitable);
            Bytes out;
            for (auto& f : got) {
              auto r = address_reply(f);
              out.insert(out.end(), r.begin(), r.end());
            }
            co_await link.server->write(out);
          }
        };
        asio::co_spawn(ex, device(), asio::detached);
        auto values = co_await s.poll();
        CO_ASSERT((values.size()) == (20u));
        for (std::size_t i = 0; i < 20; ++i) EXPECT_TRUE(values[i].ok) << i << ": " << values[i].error;
        EXPECT_TRUE(s.is_ok());
      },
      std::chrono::seconds(10));
}

// A peer that answers each request with the reply to the one before: one
// request at a time must not take another transaction's reply as its own.
TEST(ModbusSession, OneRequestAtATimeTakesOnlyItsOwnTransactionsReply) {
  run([]() -> asio::awaitable<void> {
    auto link = co_await tcp_pair();
    // Held by pointer so that the test can destroy the session, and with it the link, while the
    // device coroutine is still running and its locals still exist.
    auto session = std::make_unique<ModbusSession>(
        ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
        std::vector<ModbusVariable>{reg("a", 0), reg("b", 100)}, true, false, 1);
    auto& s = *session;
    s.client().set_reply_timeout(std::chrono::milliseconds(300));
    bool answer_own = true;
    bool device_done = false;
    auto device = [&]() -> asio::awaitable<void> {
      // The first request has no predecessor, so it gets a made-up one with an id that this
      // session does not reach.
      Bytes previous = reply(0xFFFF, 1, 3, Bytes{2, 0xEE, 0xEE});
      while (auto f = co_await read_frame(*link.server)) {
        // With `answer_own` set, block b at 100 gets the reply for block a, value 0, and then its
        // own, value 100. Matching by arrival alone would show 0 for b.
        Bytes out = previous;
        if (answer_own) {
          auto own = address_reply(*f);
          out.insert(out.end(), own.begin(), own.end());
        }
        co_await link.server->write(out);
        previous = address_reply(*f);
      }
      device_done = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
    // A stale reply ahead of the right one is dropped.
    auto values = co_await s.poll();
    CO_ASSERT(values.size() == 2u);
    EXPECT_TRUE(values[0].ok && values[1].ok) << values[0].error << values[1].error;
    EXPECT_EQ(values[0].value, 0);
    EXPECT_EQ(values[1].value, 100);
    // Only ever the stale reply: the request fails instead of showing the other block's value.
    answer_own = false;
    // The request for block a now gets just the last reply of the first poll, which holds 100. The
    // session must let it pass and run into its timeout, not report 100 for a.
    values = co_await s.poll();
    CO_ASSERT(values.size() == 2u);
    EXPECT_FALSE(values[0].ok);
    EXPECT_NE(values[0].error.find("no reply within"), std::string::npos) << values[0].error;
    EXPECT_FALSE(s.is_ok());
    // Ends the link, so the device's read returns empty and its loop finishes. The wait below is
    // needed because that coroutine still refers to locals of this one.
    session.reset();
    while (!device_done) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  });
}

// Frames for other transactions keep arriving, but the request's own deadline
// holds: one request at a time and a pipelined batch alike.
TEST(ModbusSession, ForeignFramesNeverExtendTheReplyDeadline) {
  for (std::size_t limit : {1u, 8u}) {
    SCOPED_TRACE(limit);
    run(
        [limit]() -> asio::awaitable<void> {
          auto link = co_await tcp_pair();
          ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                          twenty_blocks(), true, false, limit);
          s.client().set_reply_timeout(std::chrono::milliseconds(400));
          auto ex = co_await asio::this_coro::executor;
          bool stop = false;
          auto chatter = [&]() -> asio::awaitable<void> {
            Bytes stray = reply(0x7777, 1, 3, Bytes{2, 0xEE, 0xEE});
            // A stray frame comes every 100 ms against a timeout of 400 ms. If each arrival
            // started the wait anew, the poll would not end while the chatter lasts, and the
            // chatter stops only after the poll or when the link goes down.
            while (!stop && link.server->is_ok()) {
              co_await link.server->write(stray);
              asio::steady_timer t(ex, std::chrono::milliseconds(100));
              co_await t.async_wait(asio::use_awaitable);
            }
          };
          asio::co_spawn(ex, chatter(), asio::detached);
          auto values = co_await s.poll();
          stop = true;
          CO_ASSERT(!values.empty());
          EXPECT_FALSE(values[0].ok);
          EXPECT_NE(values[0].error.find("no reply within"), std::string::npos) << values[0].error;
          EXPECT_FALSE(s.is_ok());
          // Longer than the 100 ms pause in the chatter, so that coroutine wakes, sees `stop` and
          // ends before the locals it refers to are gone.
          asio::steady_timer t(ex, std::chrono::milliseconds(150));
          co_await t.async_wait(asio::use_awaitable);
        },
        std::chrono::seconds(10));
  }
}

// A large concurrentRequests still keeps at most 128 frames in flight.
TEST(ModbusSession, PipelinedBatchIsBoundedTo128Frames) {
  run([]() -> asio::awaitable<void> {
    auto link = co_await tcp_pair();
    std::vector<ModbusVariable> vars;
    // The highest address is 299 * 20 = 5980, which fits the 16-bit address and comes back
    // unchanged as the register's value.
    for (std::uint16_t i = 0; i < 300; ++i)
      vars.push_back(reg("r" + std::to_string(i), static_cast<std::uint16_t>(i * 20)));
    ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()), vars, true,
                    false, 256);
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::size_t> batches;
    auto device = [&]() -> asio::awaitable<void> {
      std::vector<Frame> got;
      for (;;) {
        // A batch is complete once the link has been quiet for a while.
        asio::steady_timer quiet(ex, std::chrono::milliseconds(got.empty() ? 5000 : 200));
        using namespace boost::asio::experimental::awaitable_operators;
        // If the timer wins, the read is cancelled. Nothing is lost by that, as the timer runs
        // anew for each frame and wins on a quiet link, not in the middle of a frame.
        auto r = co_await (read_frame(*link.server) || quiet.async_wait(asio::use_awaitable));
        if (r.index() == 0) {
          auto f = std::get<0>(std::move(r));
          if (!f) co_return;
          got.push_back(std::move(*f));
          continue;
        }
        if (got.empty()) co_return;
        // No reply goes out before the link is quiet, so the size of the batch is the number of
        // requests the client had in flight: 128, 128 and the remaining 44 of the 300.
        batches.push_back(got.size());
        Bytes out;
        for (auto& f : got) {
          auto a = address_reply(f);
          out.insert(out.end(), a.begin(), a.end());
        }
        got.clear();
        co_await link.server->write(out);
        if (batches.size() == 3) co_return;
      }
    };
    asio::co_spawn(ex, device(), asio::detached);
    auto values = co_await s.poll();
    EXPECT_EQ(batches, (std::vector<std::size_t>{128, 128, 44}));
    CO_ASSERT(values.size() == 300u);
    for (std::size_t i = 0; i < 300; ++i) EXPECT_EQ(values[i].value, i * 20) << values[i].error;
  });
}

TEST(ModbusSession, ExceptionReplyFailsTheBlockAndIsLogged) {
  run([]() -> asio::awaitable<void> {
    auto link = co_await tcp_pair();
    // Kept by the test, unlike the temporary logs elsewhere, because the messages written during
    // the poll are checked afterwards.
    core::MessageLog log;
    ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, log),
                    std::vector<ModbusVariable>{reg("a", 0)}, true, false, 1);
    auto device = [&]() -> asio::awaitable<void> {
      auto f = co_await read_frame(*link.server);
      // An exception reply has the function code with its top bit set, 0x03 | 0x80 = 0x83, and one
      // data byte with the exception code.
      Bytes r = reply(f->tid, 1, 0x83, Bytes{0x02});
      co_await link.server->write(r);
    };
    asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
    auto values = co_await s.poll();
    EXPECT_EQ(values[0].error, "modbus exception 0x02: ILLEGAL DATA ADDRESS");
    auto msgs = log.messages();
    CO_ASSERT((msgs.size()) == (1u));
    EXPECT_EQ(msgs[0].text, "Modbus exception 0x02: ILLEGAL DATA ADDRESS");
    EXPECT_EQ(msgs[0].level, core::ConnectionLogLevel::Warning);
  });
}

// A device that answers a holding-register read with a reply of another
// function: that block fails as a single exchange fails it, pipelined or not.
// The unit id of a reply is not compared: a reply from unit 7 still counts.
TEST(ModbusSession, AReplyOfAnotherFunctionFailsItsBlock) {
  for (std::size_t limit : {8u, 1u}) {
    SCOPED_TRACE(limit);
    run([limit]() -> asio::awaitable<void> {
      auto link = co_await tcp_pair();
      ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                      std::vector<ModbusVariable>{reg("lied", 0), reg("other_unit", 20), reg("plain", 40)}, true,
                      false, limit);
      auto device = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          auto f = co_await read_frame(*link.server);
          if (!f) co_return;
          // In the frame, bytes 0 to 5 are the header, byte 6 the unit id and byte 7 the function
          // code. Changing byte 6 or 7 leaves transaction id and length intact, so the reply still
          // finds its request and is judged by its content.
          Bytes r = address_reply(*f);
          const std::uint16_t start = static_cast<std::uint16_t>(f->data[0] << 8 | f->data[1]);
          if (start == 0) r[7] = 0x04;  // the function code
          if (start == 20) r[6] = 7;    // the unit id
          co_await link.server->write(r);
        }
      };
      asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
      auto values = co_await s.poll();
      CO_ASSERT(values.size() == 3u);
      EXPECT_FALSE(values[0].ok);
      EXPECT_EQ(values[0].error, "protocol error: unexpected function 0x04 in reply (wanted 0x03)");
      EXPECT_TRUE(values[1].ok) << values[1].error;
      EXPECT_EQ(values[1].value, 20);
      EXPECT_TRUE(values[2].ok) << values[2].error;
      EXPECT_EQ(values[2].value, 40);
      // The wrong reply was read as a complete frame, so the stream is still in step and the link
      // is kept; the failure stays with its block.
      EXPECT_TRUE(s.is_ok());
    });
  }
}

// Writes as the device sees them: each case (after one poll when read_first)
// writes once and lists every request (function and data) the device receives;
// reads are answered with zeros except register 4, which holds 0xABCD.
TEST(ModbusSession, WritesSendOnlyWhatWasAskedFor) {
  struct Case {
    const char* name;
    std::vector<ModbusVariable> vars;
    std::vector<core::WriteItem> writes;
    // Every request in the order of arrival, reads included, as function code and the data behind
    // it. An empty list means nothing may be sent.
    std::vector<std::pair<std::uint8_t, Bytes>> want;
    // The exact text of the expected error, or empty when the write has to succeed. A refused item
    // still lets the others through, so `want` can hold requests here as well.
    std::string error;
    bool read_first = false;  // poll once before writing
  };
  // Bit writes change a copy of the whole register: 0xABCD without bit 3 is 0xABC5, without bit 0
  // it is 0xABCC. Neighbouring registers 3 and 4 share one write of two registers, while coils 1
  // and 3 go separately because coil 2 between them was not asked for. The 32-bit 0x11223344 is
  // sent as registers 0x3344 and 0x1122. A register that a poll has already read is not read again
  // before its bit is written.
  const Case cases[] = {
      {"register", {reg("a", 10)}, {{"a", 0x1234}}, {{16, {0, 10, 0, 1, 2, 0x12, 0x34}}}, ""},
      {"32-bit value, first register least significant",
       {reg("a", 10, 32)},
       {{"a", 0x11223344}},
       {{16, {0, 10, 0, 2, 4, 0x33, 0x44, 0x11, 0x22}}},
       ""},
      {"coil 13 alone", {coil("c", 13)}, {{"c", true}}, {{15, {0, 13, 0, 1, 1, 0x01}}}, ""},
      {"coils 1 and 3 separately",
       {coil("c1", 1), coil("c3", 3)},
       {{"c1", true}, {"c3", true}},
       {{15, {0, 1, 0, 1, 1, 1}}, {15, {0, 3, 0, 1, 1, 1}}},
       ""},
      {"bit of a register nobody read: read first",
       {reg("b", 4, 1, 3)},
       {{"b", false}},
       {{3, {0, 4, 0, 1}}, {16, {0, 4, 0, 1, 2, 0xAB, 0xC5}}},
       ""},
      {"bit of a register beside a written one: only its register is read",
       {reg("a", 3), reg("b", 4, 1, 3)},
       {{"a", 0x1111}, {"b", false}},
       {{3, {0, 4, 0, 1}}, {16, {0, 3, 0, 2, 4, 0x11, 0x11, 0xAB, 0xC5}}},
       ""},
      {"bit of a register already read",
       {reg("b", 4, 1, 0)},
       {{"b", false}},
       {{3, {0, 4, 0, 1}}, {16, {0, 4, 0, 1, 2, 0xAB, 0xCC}}},
       "",
       true},
      {"input register refused",
       {reg("i", 4, 16, 0, ModbusArea::InputRegister), reg("h", 5)},
       {{"i", 1}, {"h", 2}},
       {{16, {0, 5, 0, 1, 2, 0, 2}}},
       "cannot write 'i': InputRegister is a read-only table"},
      {"unknown names are skipped", {reg("a", 1)}, {{"zz", 1}}, {}, ""},
      {"value longer than one write request refused",
       {reg("big", 0, 124 * 16), reg("h", 200)},
       {{"big", 1}, {"h", 2}},
       {{16, {0, 200, 0, 1, 2, 0, 2}}},
       "cannot write 'big': no single write request can carry it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto link = co_await tcp_pair();
      auto s = std::make_unique<ModbusSession>(
          ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()), c.vars, true, false, 8);
      std::vector<std::pair<std::uint8_t, Bytes>> seen;
      bool device_done = false;
      auto device = [&]() -> asio::awaitable<void> {
        while (auto f = co_await read_frame(*link.server)) {
          if (f->function <= 4) {
            std::uint16_t start = static_cast<std::uint16_t>(f->data[0] << 8 | f->data[1]);
            std::uint16_t qty = static_cast<std::uint16_t>(f->data[2] << 8 | f->data[3]);
            Bytes d;
            // Functions 1 and 2 read single bits, packed eight to a byte and rounded up: ten bits
            // need (10 + 7) / 8 = 2 bytes. The byte count goes in front of them.
            if (f->function <= 2) {
              d.assign(1 + (qty + 7) / 8, 0);
              d[0] = static_cast<std::uint8_t>((qty + 7) / 8);
            } else {
              d.push_back(static_cast<std::uint8_t>(2 * qty));
              for (std::uint16_t r = 0; r < qty; ++r) {
                bool marked = start + r == 4;
                d.push_back(marked ? 0xAB : 0);
                d.push_back(marked ? 0xCD : 0);
              }
            }
            seen.emplace_back(f->function, f->data);
            co_await link.server->write(reply(f->tid, f->unit, f->function, d));
          } else {
            seen.emplace_back(f->function, f->data);
            // The reply to a multiple write repeats the start address and the count, the first
            // four data bytes, and leaves out the values.
            co_await link.server->write(
                reply(f->tid, f->unit, f->function, Bytes(f->data.begin(), f->data.begin() + 4)));
          }
        }
        device_done = true;
      };
      asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
      // The poll fills in the register's value beforehand, so the read at the head of `want` comes
      // from here and the write adds no second one.
      if (c.read_first) co_await s->poll();
      auto r = co_await s->write_pending(c.writes);
      if (c.error.empty())
        EXPECT_TRUE(r.has_value()) << r.error().display();
      else if (r)
        ADD_FAILURE() << "the write succeeded; wanted: " << c.error;
      else
        EXPECT_EQ(r.error().display(), c.error);
      // The device records a request before it answers, and the write has waited for its answers,
      // so the list is complete at this point.
      EXPECT_EQ(seen, c.want);
      // The device ends once the link is gone; it must not outlive the link.
      s.reset();
      while (!device_done) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
    });
  }
}

TEST(ModbusSession, WriteEchoMismatchIsAnError) {
  run([]() -> asio::awaitable<void> {
    auto link = co_await tcp_pair();
    ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                    std::vector<ModbusVariable>{reg("a", 10)}, true, false, 8);
    auto device = [&]() -> asio::awaitable<void> {
      auto f = co_await read_frame(*link.server);
      // Function, transaction id and count are right and only the address differs, 11 instead of
      // 10, so it is the comparison of the echo that has to fail.
      Bytes r = reply(f->tid, 1, 16, Bytes{0, 11, 0, 1});
      co_await link.server->write(r);
    };
    asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
    std::vector<core::WriteItem> items{{"a", 1}};
    auto r = co_await s.write_pending(std::move(items));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().display(),
              "protocol error: write_registers ack mismatch: expected addr=0x000a count=1, got addr=0x000b count=1");
    EXPECT_EQ(s.poll_stats().write.bad, 1u);
  });
}

// A write's error keeps what went wrong beside its text: a silent device is a
// time-out, an exception reply the device's own error, a wrong echo a
// protocol error.
TEST(ModbusSession, WriteErrorsCarryTheirKind) {
  struct Case {
    std::optional<Bytes> answer;  // none: the device stays silent
    core::ErrorKind kind;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, core::ErrorKind::TimedOut, "no reply within 0.2 s; the link is closed to reconnect"},
      {Bytes{0x02}, core::ErrorKind::DeviceException, "modbus exception 0x02: ILLEGAL DATA ADDRESS"},
      {Bytes{0, 11, 0, 1}, core::ErrorKind::Protocol,
       "protocol error: write_registers ack mismatch: expected addr=0x000a count=1, got addr=0x000b count=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    run([&c]() -> asio::awaitable<void> {
      auto link = co_await tcp_pair();
      ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                      std::vector<ModbusVariable>{reg("a", 10)}, true, false, 8);
      s.client().set_reply_timeout(std::chrono::milliseconds(200));
      auto device = [&]() -> asio::awaitable<void> {
        auto f = co_await read_frame(*link.server);
        // For the silent case the coroutine ends, but `link.server` stays open in the test. The
        // client therefore sees a missing reply and not a closed connection, which would be a
        // different error.
        if (!f || !c.answer) co_return;
        // The length of the answer tells the kind: one byte is an exception code and goes with 16
        // | 0x80 = 0x90, four bytes are an address and count for a normal reply.
        const std::uint8_t function = c.answer->size() == 1 ? 0x90 : 16;
        co_await link.server->write(reply(f->tid, 1, function, *c.answer));
      };
      asio::co_spawn(co_await asio::this_coro::executor, device(), asio::detached);
      std::vector<core::WriteItem> items{{"a", 1}};
      auto r = co_await s.write_pending(std::move(items));
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().display(), c.shown);
      EXPECT_EQ(r.error().error_kind(), c.kind);
    });
  }
}

TEST(ModbusSession, MemoryWriteIsNotSupported) {
  run([]() -> asio::awaitable<void> {
    auto link = co_await tcp_pair();
    ModbusSession s(ModbusClient(std::move(link.client), ModbusFraming::MbapStream, core::MessageLog()),
                    std::vector<ModbusVariable>{reg("a", 10)}, true, false, 8);
    Bytes one{1};
    // No device is there to answer, so the refusal has to come from the session itself. It also
    // must not cost the link, which the last check confirms.
    auto r = co_await s.write_memory(0, 0, one);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().display(), "protocol does not support memory write");
    EXPECT_TRUE(s.is_ok());
  });
}

TEST(ModbusSession, UdpRetriesIgnoresStrangersAndCountsWhatIsLost) {
  run([]() -> asio::awaitable<void> {
    namespace ip = asio::ip;
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port. The chosen one is read back and given to both the
    // configuration and the connector.
    ip::udp::socket device(ex, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    const std::uint16_t port = device.local_endpoint().port();
    core::SessionConfig config;
    config.comm_type = core::ECommType::Udp;
    config.connection = core::JsonValue{{"hostname", "127.0.0.1"}, {"port", port}};
    // One retry makes two attempts of 300 ms each for a request, so a silent device costs about
    // 600 ms.
    config.settings = core::JsonValue{{"timeoutMs", 300}, {"retries", 1}};
    core::Variable v;
    v.name = "hr3";
    v.type_name = "ushort";
    v.size_in_bits = 16;
    v.parameters = {{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", "3"}};
    config.variables = {v};
    comm::udp::CommUdpConnector connector("127.0.0.1", port, core::MessageLog());
    auto transport = co_await connector.open_datagram();
    // Two checks, because opening can fail, and a successful result can still hold an empty
    // transport.
    CO_ASSERT(transport.has_value() && *transport);
    auto built = co_await SystemModbusFactory{}.build_datagram_session(std::move(*transport), config);
    CO_ASSERT(built.has_value());
    auto& s = **built;

    std::vector<Bytes> attempts;
    auto serve = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 512> buf;
      ip::udp::endpoint from;
      // First cycle: ignore the first attempt, answer the retry after a stranger's reply.
      for (int i = 0; i < 2; ++i) {
        // One datagram holds one whole request, so there is nothing to reassemble. `from` is set
        // to the session's address, where the answers are sent.
        std::size_t n = co_await device.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        attempts.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
      // The id is taken from the retry. The stray reply uses the id after it and the value 9, so a
      // poll that took the first datagram to arrive would show 9 instead of 7.
      std::uint16_t tid = static_cast<std::uint16_t>(attempts[1][0] << 8 | attempts[1][1]);
      Bytes stray = reply(static_cast<std::uint16_t>(tid + 1), 1, 3, Bytes{2, 0, 9});
      Bytes good = reply(tid, 1, 3, Bytes{2, 0, 7});
      co_await device.async_send_to(asio::buffer(stray), from, asio::use_awaitable);
      co_await device.async_send_to(asio::buffer(good), from, asio::use_awaitable);
      // Second cycle: silence.
      for (int i = 0; i < 2; ++i) {
        std::size_t n = co_await device.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        attempts.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
    };
    asio::co_spawn(ex, serve(), asio::detached);
    auto first = co_await s.poll();
    EXPECT_EQ(first.at(0).value, 7) << first.at(0).error;
    // The retry was answered, so the unanswered first attempt does not count as a loss.
    EXPECT_EQ(s.poll_stats().lost.count, 0u);
    auto t0 = std::chrono::steady_clock::now();
    auto second = co_await s.poll();
    EXPECT_EQ(second.at(0).error, "no reply (lost)");
    // Slightly under the 600 ms of two full attempts, to allow for timer tolerance, yet well above
    // the 300 ms that a poll without a retry would take.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(550));
    // Both unanswered attempts belong to one request and count as one loss.
    EXPECT_EQ(s.poll_stats().lost.count, 1u);
    CO_ASSERT(attempts.size() == 4u);
    EXPECT_EQ(attempts[0], attempts[1]);  // a retry repeats the request
    EXPECT_EQ(attempts[2], attempts[3]);
    // Unlike over TCP, a missing reply does not end the session: the next poll can simply send
    // again.
    EXPECT_TRUE(s.is_ok());
  });
}

}  // namespace
}  // namespace korvidane::io::modbus

KV_COROUTINE_FRAMES_END
