/*
 * Runs a Modbus server in process and checks what its clients, its host and its memory each see.
 * The first test drives it over two TCP pairs, one marked internal, with hand-built MBAP frames,
 * then compares the request log and counter kept in the shared ServerState. Its steps build on
 * each other: register 5 is written first, and the later reads, the host's poll and the host's
 * write rely on that value. The second test needs no sockets: it fills the server's memory, writes
 * through the host's interface and looks at the bits around each variable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io/modbus/client.hpp"
#include "io/modbus/factory.hpp"
#include "io/modbus/server.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::modbus {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using korvidane::core::Bytes;
using Row = std::vector<std::pair<std::string, std::string>>;

// The frame is eight bytes longer than `data`: six header bytes, the unit id and the function
// code. Four data bytes thus give the 12 that the log shows as ReqLen.
Bytes request(std::uint16_t tid, std::uint8_t unit, std::uint8_t fn, Bytes data) {
  return build_request_frame(ModbusRequest{std::move(data), tid, unit, fn}, ModbusFraming::MbapStream, 0);
}

// The next reply, or none within `wait`.
asio::awaitable<std::optional<Bytes>> next_reply(core::Comm& c, std::chrono::milliseconds wait) {
  asio::steady_timer t(co_await asio::this_coro::executor, wait);
  // Whichever side finishes first cancels the other, so a timeout also ends the pending read and
  // the next call can read the same link again.
  auto r = co_await (read_reply(c, ModbusFraming::MbapStream) || t.async_wait(asio::use_awaitable));
  // Index 1 means the timer won. A read that ended without a reply gives the same empty result, so
  // callers cannot tell the two apart.
  if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
  const auto& rep = *std::get<0>(r);
  Bytes out;
  out.push_back(rep.function);
  out.insert(out.end(), rep.data.begin(), rep.data.end());
  co_return out;
}

core::Variable holding(std::string name, int address) {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = "ushort";
  v.size_in_bits = 16;
  v.parameters = {{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", std::to_string(address)}};
  return v;
}

TEST(ModbusServer, ServesClientsLogsOutsideRequestsAndHonoursTheReplySwitch) {
  auto state = std::make_shared<core::ServerState>();
  core::SessionConfig config;
  config.variables = {holding("v", 5)};
  auto handler = SystemModbusFactory{}.build_server(config, state);
  ASSERT_TRUE(handler.has_value());
  auto server = *handler;
  testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto outside = co_await testing::tcp_pair();
    auto internal = co_await testing::tcp_pair();
    asio::co_spawn(ex, server->serve_client(std::move(outside.server), false), asio::detached);
    asio::co_spawn(ex, server->serve_client(std::move(internal.server), true), asio::detached);
    auto& c = *outside.client;
    const auto wait = std::chrono::milliseconds(2000);

    // Two requests in one segment are both answered, in order.
    Bytes two = request(1, 1, 6, Bytes{0, 5, 0x12, 0x34});
    // Reads back register 5, which the request before it sets to 0x1234: the reply can show that
    // value only if the write was carried out first.
    Bytes read5 = request(2, 1, 3, Bytes{0, 5, 0, 1});
    two.insert(two.end(), read5.begin(), read5.end());
    co_await c.write(two);
    {
      const Bytes want1{6, 0, 5, 0x12, 0x34};
      auto got1 = co_await next_reply(c, wait);
      EXPECT_EQ(got1, want1);
    }
    {
      const Bytes want2{3, 2, 0x12, 0x34};
      auto got2 = co_await next_reply(c, wait);
      EXPECT_EQ(got2, want2);
    }

    // A request split over two segments is answered once complete.
    Bytes split = request(3, 1, 3, Bytes{0, 5, 0, 1});
    // Five bytes end inside the six-byte header, before the length is complete, so the server has
    // to keep them until the rest comes.
    co_await c.write(std::span<const std::uint8_t>(split).first(5));
    {
      auto got7 = co_await next_reply(c, std::chrono::milliseconds(200));
      EXPECT_FALSE(got7.has_value());
    }
    co_await c.write(std::span<const std::uint8_t>(split).subspan(5));
    {
      const Bytes want3{3, 2, 0x12, 0x34};
      auto got3 = co_await next_reply(c, wait);
      EXPECT_EQ(got3, want3);
    }

    // The error reply carries the function code with its top bit set, 0x41 | 0x80 = 0xC1, and
    // exception code 1, illegal function.
    Bytes unknown = request(4, 9, 0x41, Bytes{});
    co_await c.write(unknown);
    {
      const Bytes want4{0xC1, 1};
      auto got4 = co_await next_reply(c, wait);
      EXPECT_EQ(got4, want4);
    }

    // The host's view agrees with what clients read, both ways.
    auto values = server->poll();
    EXPECT_EQ(values.at(0).value, 0x1234);
    EXPECT_TRUE(server->write("v", 0x4321).has_value());
    Bytes again = request(5, 1, 3, Bytes{0, 5, 0, 1});
    co_await c.write(again);
    {
      const Bytes want5{3, 2, 0x43, 0x21};
      auto got5 = co_await next_reply(c, wait);
      EXPECT_EQ(got5, want5);
    }

    // The switch holds back the reply, not the bookkeeping: the next request is still counted and
    // logged, with the length its reply would have had.
    state->set_replies_enabled(false);
    Bytes silent = request(6, 1, 3, Bytes{0, 5, 0, 1});
    co_await c.write(silent);
    {
      auto got8 = co_await next_reply(c, std::chrono::milliseconds(300));
      EXPECT_FALSE(got8.has_value());
    }
    // The host's own loopback client is answered all the same and leaves no row.
    Bytes own = request(7, 1, 3, Bytes{0, 5, 0, 1});
    co_await internal.client->write(own);
    {
      const Bytes want6{3, 2, 0x43, 0x21};
      auto got6 = co_await next_reply(*internal.client, wait);
      EXPECT_EQ(got6, want6);
    }
    outside.client->close();
    internal.client->close();
  });
  // Transaction ids 1 to 6 came from outside and all count, the write and the refused function
  // included. Id 7 used the internal link and does not.
  EXPECT_EQ(state->ext_reads(), 6u);
  auto log = state->request_log();  // newest first
  ASSERT_EQ(log.size(), 6u);
  // With the newest row first, the request with transaction id n is at index 6 - n: this is the
  // write, id 1, and log[2] is the unknown function, id 4.
  EXPECT_EQ(log[5].data, (Row{{"SlaveId", "1"}, {"Function", "0x06"}, {"ReqLen", "12"}, {"RespLen", "12"}}));
  EXPECT_EQ(
      log[2].data,
      (Row{{"SlaveId", "9"}, {"Function", "0x41"}, {"ReqLen", "8"}, {"RespLen", "9"}, {"Error", "IllegalFunction"}}));
  EXPECT_EQ(
      log[0].data,
      (Row{{"SlaveId", "1"}, {"Function", "0x03"}, {"ReqLen", "12"}, {"RespLen", "11"}, {"DisabledReply", "true"}}));
}

// The host's writes change only the variable's own bits: what clients wrote
// around it stays, input tables take values (the simulator feeds them), and a
// value longer than one write request still reaches the memory.
TEST(ModbusServer, HostWritesKeepWhatClientsWroteAroundTheVariable) {
  auto var = [](std::string name, ModbusArea area, std::uint16_t address, std::uint32_t bits, std::uint8_t bit = 0) {
    ModbusVariable v;
    v.name = std::move(name);
    v.type_name = bits == 1 ? "Bool" : "ushort";
    v.size_in_bits = bits;
    v.address = address;
    v.area = area;
    v.bit = bit;
    return v;
  };
  auto state = std::make_shared<core::ServerState>();
  // `big` spans 124 registers, 100 to 223, one more than a single Modbus write request can carry.
  // No variable names a unit, and the memory checks below find them at unit 1.
  ModbusServer server(
      {var("b", ModbusArea::HoldingRegister, 5, 1, 3), var("c", ModbusArea::Coil, 13, 1),
       var("i", ModbusArea::InputRegister, 7, 16), var("big", ModbusArea::HoldingRegister, 100, 124 * 16),
       var("h", ModbusArea::HoldingRegister, 6, 16)},
      false, state);
  auto& m = server.memory();
  {
    auto lock = m.lock();
    m.set_register(1, ModbusArea::HoldingRegister, 5, 0xFFF0);
    m.set_register(1, ModbusArea::HoldingRegister, 4, 0x1111);
    m.set_register(1, ModbusArea::HoldingRegister, 6, 0x2222);
    m.set_bit(1, ModbusArea::Coil, 12, true);
    m.set_bit(1, ModbusArea::Coil, 14, true);
    m.set_register(1, ModbusArea::HoldingRegister, 223, 0x3333);
  }
  EXPECT_TRUE(server.write("b", true));
  EXPECT_TRUE(server.write("c", true));
  EXPECT_TRUE(server.write("i", 0x4444));
  EXPECT_TRUE(server.write("big", 0x5555));
  EXPECT_TRUE(server.write("nobody", 1)) << "an unknown name is no error";
  EXPECT_FALSE(server.write("h", "text")) << "a value the type cannot take";
  auto lock = m.lock();
  // Bit 3 is added to what the client left there: 0xFFF0 | 0x0008 = 0xFFF8.
  EXPECT_EQ(m.get_register(1, ModbusArea::HoldingRegister, 5), 0xFFF8);
  EXPECT_EQ(m.get_register(1, ModbusArea::HoldingRegister, 4), 0x1111);
  EXPECT_EQ(m.get_register(1, ModbusArea::HoldingRegister, 6), 0x2222);
  EXPECT_TRUE(m.get_bit(1, ModbusArea::Coil, 12) && m.get_bit(1, ModbusArea::Coil, 13) &&
              m.get_bit(1, ModbusArea::Coil, 14));
  EXPECT_FALSE(m.get_bit(1, ModbusArea::Coil, 15));
  EXPECT_EQ(m.get_register(1, ModbusArea::InputRegister, 7), 0x4444);
  EXPECT_EQ(m.get_register(1, ModbusArea::HoldingRegister, 100), 0x5555);
  EXPECT_EQ(m.get_register(1, ModbusArea::HoldingRegister, 223), 0x3333);
}

}  // namespace
}  // namespace korvidane::io::modbus

KV_COROUTINE_FRAMES_END
