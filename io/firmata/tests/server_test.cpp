#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>

#include "io/firmata/board_input.hpp"
#include "io/firmata/server.hpp"
#include "io/firmata/session.hpp"
#include "io/firmata/tests/fixture.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::firmata {
namespace {

namespace asio = boost::asio;
using core::JsonValue;
using std::chrono::milliseconds;
using test::hex;
using test::RawPeer;
using test::run;
using test::var;

core::SessionConfig board_config() {
  core::SessionConfig c;
  c.variables = {
      var("in9", "DigitalInput", "9"),
      var("led8", "DigitalOutput", "8"),
      var("led10", "DigitalOutput", "10"),
      var("a2", "AnalogInput", "2"),
      var("pwm5", "PWM", "5"),
      var("enc", "Encoder", "", "", {{"Device", "1"}}),
      var("reg", "I2C", "", "UInt8", {{"I2cAddress", "72"}, {"I2cRegister", "1"}}),
      var("st", "Stepper", "", "", {{"Device", "2"}}),
  };
  c.comm_type = core::ECommType::TcpServer;
  return c;
}

JsonValue polled(FirmataServer& server, std::string_view name) {
  for (const auto& v : server.poll()) {
    if (v.name_text() == name) return v.value;
  }
  return "missing";
}

// Serves one outside client on a TCP link; yields the client's side.
asio::awaitable<RawPeer> attach(const std::shared_ptr<FirmataServer>& server, bool internal = false) {
  auto links = co_await test::tcp_pair();
  asio::co_spawn(co_await asio::this_coro::executor, server->serve_client(std::move(links.server), internal),
                 asio::detached);
  co_return RawPeer(std::move(links.client));
}

TEST(FirmataServer, GreetsAndAnswersTheStartUpQueries) {
  run([]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    auto server = std::make_shared<FirmataServer>(board_config(), state);
    auto client = co_await attach(server);
    const auto hello = test::concat({hex("F9 02 06"), firmware_reply("ZozirozIvedavira")});
    EXPECT_EQ(co_await client.take(hello.size()), hello);

    co_await client.send(hex("F0 79 F7 F0 6B F7 F0 69 F7"));
    auto replies = co_await client.drain(milliseconds(200));
    auto firmware = try_parse(replies);
    CO_ASSERT(std::holds_alternative<Parsed>(firmware));
    EXPECT_EQ(std::get<ReportFirmware>(std::get<Parsed>(firmware).message).name, "ZozirozIvedavira");
    replies.erase(replies.begin(), replies.begin() + static_cast<long>(std::get<Parsed>(firmware).consumed));
    auto caps = try_parse(replies);
    CO_ASSERT(std::holds_alternative<Parsed>(caps));
    const auto& cap_data = std::get<CapabilityResponse>(std::get<Parsed>(caps).message).data;
    replies.erase(replies.begin(), replies.begin() + static_cast<long>(std::get<Parsed>(caps).consumed));
    const auto mapping = std::get<AnalogMappingResponse>(std::get<Parsed>(try_parse(replies)).message).data;

    // Pins 0-10 for the digital variables, then analog channels 0-2 on pins 11-13.
    const auto pins = std::count(cap_data.begin(), cap_data.end(), 0x7F);
    EXPECT_EQ(pins, 14);
    EXPECT_EQ(mapping.size(), 14u) << "never more pins in the analog mapping than in the capabilities";
    EXPECT_EQ(mapping, hex("7F 7F 7F 7F 7F 7F 7F 7F 7F 7F 7F 00 01 02"));
    const auto& pin5 = server->capabilities()[5];
    EXPECT_NE(std::find(pin5.begin(), pin5.end(), std::pair<std::uint8_t, std::uint8_t>{0x03, 8}), pin5.end());
    const auto& pin13 = server->capabilities()[13];
    EXPECT_NE(std::find(pin13.begin(), pin13.end(), std::pair<std::uint8_t, std::uint8_t>{0x02, 10}), pin13.end());
    EXPECT_EQ(state->ext_reads(), 3u);
    EXPECT_EQ(state->connected_clients(), 0u) << "the host's accept loop counts clients";
  });
}

TEST(FirmataServer, ClientWritesDriveOutputsOnly) {
  run([]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    auto server = std::make_shared<FirmataServer>(board_config(), state);
    auto client = co_await attach(server);
    (void)co_await client.take(3 + firmware_reply(kBoardName).size());
    EXPECT_TRUE(server->write("in9", true));
    EXPECT_EQ(co_await client.take(3), hex("91 02 00"));
    co_await client.send(hex("91 05 00"));  // pins 8 and 10 on, pin 9 off
    co_await client.send(hex("E5 40 01 F0 76 48 00 01 00 48 01 F7 F0 62 03 02 05 00 00 00 08 F7"));
    EXPECT_EQ(co_await client.take(10), stepper_position_reply(2, -5, kStepperMoveComplete));
    EXPECT_EQ(polled(*server, "led8"), true);
    EXPECT_EQ(polled(*server, "led10"), true);
    EXPECT_EQ(polled(*server, "in9"), true) << "a port write leaves the inputs as the user set them";
    EXPECT_EQ(polled(*server, "pwm5"), 0xC0);
    EXPECT_EQ(polled(*server, "reg"), 0xC8);
    EXPECT_EQ(polled(*server, "st"), -5);
    co_await client.send(hex("F5 09 00 F5 08 00"));
    co_await test::sleep_for(milliseconds(100));
    EXPECT_EQ(polled(*server, "in9"), true);
    EXPECT_EQ(polled(*server, "led8"), false);
    EXPECT_TRUE(server->write("pwm5", 3)) << "outputs belong to the clients: nothing changes";
    EXPECT_EQ(polled(*server, "pwm5"), 0xC0);
  });
}

TEST(FirmataServer, ARequestCutShortChangesNothingAndTheNextIsRead) {
  // Each write short of the bytes its kind carries; were one read past its
  // end, it would take the firmware query after it as its own.
  const char* cut[] = {
      "F0 62 03 02 05 00 F7",  // a stepper "to" with two groups of its five
      "F0 6F 05 40 F7",        // an extended analog write without its high group
      "F0 76 48 00 01 F7",     // an I2C write with a register and no value
      "F0 76 48 F7",           // an I2C write without its mode
      "E5 40 ",                // a PWM write cut by the next command
  };
  for (const char* request : cut) {
    SCOPED_TRACE(request);
    run([&]() -> asio::awaitable<void> {
      auto state = std::make_shared<core::ServerState>();
      auto server = std::make_shared<FirmataServer>(board_config(), state);
      auto client = co_await attach(server);
      (void)co_await client.take(3 + firmware_reply(kBoardName).size());
      co_await client.send(hex(std::string(request) + " F0 79 F7"));
      EXPECT_EQ(co_await client.take(firmware_reply(kBoardName).size()), firmware_reply(kBoardName));
      // The board's outputs as they start.
      EXPECT_EQ(polled(*server, "st"), 0);
      EXPECT_EQ(polled(*server, "pwm5"), 0);
      EXPECT_EQ(polled(*server, "reg"), 0);
    });
  }
}

TEST(FirmataServer, SimulatedValuesReachEveryClientAndReportsStartWithThem) {
  run([]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    auto server = std::make_shared<FirmataServer>(board_config(), state);
    auto one = co_await attach(server);
    auto two = co_await attach(server);
    const auto hello = 3 + firmware_reply(kBoardName).size();
    (void)co_await one.take(hello);
    (void)co_await two.take(hello);
    EXPECT_TRUE(server->write("a2", 1000));
    EXPECT_TRUE(server->write("enc", -5));
    EXPECT_TRUE(server->write("unknown", 1));
    const auto expected = test::concat({hex("E2 68 07"), hex("F0 61 41 05 00 00 00 F7")});
    EXPECT_EQ(co_await one.take(expected.size()), expected);
    EXPECT_EQ(co_await two.take(expected.size()), expected);
    co_await one.send(hex("C2 01 D1 01 C3 00"));
    EXPECT_EQ(co_await one.drain(milliseconds(200)), hex("E2 68 07 91 00 00"));
    EXPECT_EQ(polled(*server, "enc"), -5);
  });
}

// The board's work per byte stays the same however much arrives: what waits between
// reads never grows past one message, so each read looks at its own bytes and at
// most one message's worth of older ones.
TEST(FirmataBoardInput, WhatWaitsStaysWithinOneMessageHoweverMuchArrives) {
  struct Case {
    const char* what;
    Bytes lead;    // sent once first
    std::uint8_t fill;  // then 8 MB of this
  };
  const Case cases[] = {
      {"data bytes that follow no command", {}, 0x00},
      {"a sysex that never ends", hex("F0 71"), 0x00},
      {"analog messages each cut short by the next", {}, 0xE0},
  };
  const Bytes query = hex("F0 79 F7");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes buffer = c.lead;
    std::size_t most = 0;
    std::vector<FirmataMessage> taken;
    const Bytes chunk(4096, c.fill);
    for (int i = 0; i < 2048; ++i) {
      buffer.insert(buffer.end(), chunk.begin(), chunk.end());
      take_board_messages(buffer, [&](const FirmataMessage& m) { taken.push_back(m); });
      most = std::max(most, buffer.size());
    }
    EXPECT_LT(most, kBoardSysexLimit);
    // Whatever came before, the next message is read as it is.
    const std::size_t before = taken.size();
    buffer.insert(buffer.end(), query.begin(), query.end());
    take_board_messages(buffer, [&](const FirmataMessage& m) { taken.push_back(m); });
    ASSERT_EQ(taken.size(), before + 1);
    EXPECT_TRUE(std::holds_alternative<ReportFirmware>(taken.back()));
    EXPECT_TRUE(buffer.empty());
  }
  // Messages split across reads, and a sysex of the longest length taken, still arrive whole.
  Bytes longest = hex("F0 76");
  longest.resize(kBoardSysexLimit - 1, 0x01);
  longest.push_back(kEndSysex);
  const Bytes stream = test::concat({hex("E5 40"), hex("01 F0 79"), hex("F7"), longest});
  Bytes buffer;
  std::vector<FirmataMessage> taken;
  for (const auto byte : stream) {
    buffer.push_back(byte);
    take_board_messages(buffer, [&](const FirmataMessage& m) { taken.push_back(m); });
  }
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(std::get<AnalogMessage>(taken[0]).value, 0xC0);
  EXPECT_TRUE(std::holds_alternative<ReportFirmware>(taken[1]));
  EXPECT_EQ(std::get<Other>(taken[2]).data.size(), kBoardSysexLimit - 3);
}

// A client that stops reading is dropped once a write to it stalls, so it holds no
// more than its socket's buffers and the board goes on serving the others.
TEST(FirmataServer, AClientThatStopsReadingIsDropped) {
  run([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto state = std::make_shared<core::ServerState>();
    auto server = std::make_shared<FirmataServer>(board_config(), state, milliseconds(300));
    auto idle = co_await attach(server);
    auto active = co_await attach(server);
    const auto hello = 3 + firmware_reply(kBoardName).size();
    (void)co_await active.take(hello);
    // Capability queries, whose long replies the idle client never reads: once its
    // buffers are full the board's write stalls.
    Bytes queries;
    for (int i = 0; i < 2048; ++i) queries.insert(queries.end(), {kStartSysex, kCapabilityQuery, kEndSysex});
    bool dropped = false;
    for (int i = 0; i < 4096 && !dropped; ++i) {
      asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(5000));
      auto sent = co_await (idle.comm().write(queries) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      CO_ASSERT(sent.index() == 0);  // the board stopped reading the client without dropping it
      dropped = !std::get<0>(sent) || !idle.comm().is_ok();
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(server->write("a2", 5));
    EXPECT_EQ(co_await active.take(3), hex("E2 05 00")) << "the other client is still served";
  });
}

std::vector<core::WriteItem> input_writes() { return {{"in9", true}, {"a2", 700}, {"enc", 12}}; }

// The host's own session on the internal link and an outside client share the board.
TEST(FirmataServer, ValuesFlowBothWaysThroughTheLoopbackSession) {
  run([]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    const auto cfg = board_config();
    auto server = std::make_shared<FirmataServer>(cfg, state);
    auto internal = co_await test::tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, server->serve_client(std::move(internal.server), true),
                   asio::detached);
    auto session = co_await FirmataSession::connect(std::move(internal.client), cfg,
                                                    {milliseconds(2000), milliseconds(200), milliseconds(20)});
    CO_ASSERT(session);
    auto client = co_await attach(server);
    (void)co_await client.take(3 + firmware_reply(kBoardName).size());
    const auto reads_before = state->ext_reads();

    // The user sets inputs: the board takes them and reports them to the client.
    const auto inputs = input_writes();
    CO_ASSERT((co_await (*session)->write_pending(inputs)).has_value());
    const auto reports = test::concat({hex("91 02 00"), hex("E2 3C 05"), hex("F0 61 01 0C 00 00 00 F7")});
    EXPECT_EQ(co_await client.take(reports.size()), reports);
    EXPECT_EQ(polled(*server, "in9"), true);
    EXPECT_EQ(polled(*server, "a2"), 700);
    EXPECT_EQ(state->ext_reads(), reads_before) << "the loopback session is not counted";

    // The client drives outputs: the loopback session shows them.
    co_await client.send(hex("91 01 00 E5 10 00 F0 76 48 00 01 00 2A 00 F7"));
    co_await test::sleep_for(milliseconds(100));
    const auto values = co_await (*session)->poll();
    auto value_of = [&](std::string_view name) {
      for (const auto& v : values) {
        if (v.name_text() == name) return v.value;
      }
      return JsonValue("missing");
    };
    EXPECT_EQ(value_of("led8"), true);
    EXPECT_EQ(value_of("in9"), true) << "the client's port write does not clear the input";
    EXPECT_EQ(value_of("pwm5"), 16);
    EXPECT_EQ(value_of("reg"), 42);
    EXPECT_EQ(value_of("a2"), 700);
    EXPECT_EQ(state->ext_reads(), reads_before + 3);
  });
}

}  // namespace
}  // namespace korvidane::io::firmata

KV_COROUTINE_FRAMES_END
