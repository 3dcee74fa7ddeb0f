/*
 * Checks what the Modbus factory says about itself and how it turns a system's settings into a
 * working session. The session tests run in a coroutine over a connected TCP pair, then cast the
 * finished session to its concrete type to read its request limit and framing. No Modbus traffic
 * is sent. The last test takes the datagram path and expects a failed host lookup to come back as
 * an error value.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "io/modbus/factory.hpp"
#include "io/modbus/session.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

namespace korvidane::io::modbus {
namespace {

namespace asio = boost::asio;
using core::JsonValue;

TEST(ModbusFactory, DescriptorAndDefaults) {
  SystemModbusFactory f;
  EXPECT_EQ(f.name(), "Modbus");
  EXPECT_EQ(f.settings_view_id(), "io.modbus.settings");
  EXPECT_EQ(f.io_type(), core::EIoSystemType::Plc);
  EXPECT_EQ(f.supported_comm_types(),
            (std::vector<core::ECommType>{core::ECommType::TcpClient, core::ECommType::TcpServer, core::ECommType::Udp,
                                          core::ECommType::Serial, core::ECommType::WebSerial}));
  EXPECT_FALSE(f.supports_memory_write());
  std::vector<std::string> names;
  for (const auto& d : f.variable_fields()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ModbusSlaveId", "ModbusArea", "ModbusAddress", "ModbusBit"}));
  // Index 1 is ModbusArea, by the name order checked just above, so a field inserted before it
  // breaks this line too.
  EXPECT_EQ(f.variable_fields()[1].field_type.options,
            (std::vector<std::string>{"Coil", "DiscreteInput", "HoldingRegister", "InputRegister"}));
  EXPECT_EQ(f.settings_fields()[2].field_type, core::FieldType::make_integer(1, 256));

  auto sys = f.create();
  EXPECT_EQ(sys->get("concurrentRequests"), 8u);
  EXPECT_EQ(sys->get("commSerialType"), "Rtu");
  EXPECT_EQ(sys->get("optimizeGaps"), true);
  EXPECT_TRUE(sys->get("timeoutMs").is_null());
  ASSERT_EQ(sys->tabs().size(), 1u);
  EXPECT_EQ(sys->tabs()[0].view, "io.modbus.clone");
}

TEST(ModbusFactory, SessionSettings) {
  struct Case {
    JsonValue settings;
    std::size_t limit;
  };
  // Zero is raised to 1, but a negative number, a fraction or text falls back to the default 8
  // instead of being clamped. The upper bound 65536 is the number of values a 16-bit transaction
  // id has.
  const Case cases[] = {
      {JsonValue::object(), 8},
      {JsonValue{{"concurrentRequests", 0}}, 1},
      {JsonValue{{"concurrentRequests", 1}}, 1},
      {JsonValue{{"concurrentRequests", 32}}, 32},
      {JsonValue{{"concurrentRequests", "16"}}, 8},  // a number written as text counts as missing
      {JsonValue{{"concurrentRequests", -3}}, 8},
      {JsonValue{{"concurrentRequests", 2.5}}, 8},
      {JsonValue{{"concurrentRequests", 1000000}}, 65536},  // one batch never reuses a transaction id
  };
  for (const auto& c : cases) {
    testing::run([&]() -> asio::awaitable<void> {
      auto link = co_await testing::tcp_pair();
      core::SessionConfig config;
      config.comm_type = core::ECommType::TcpClient;
      config.settings = c.settings;
      auto s = co_await SystemModbusFactory{}.build_session(std::move(link.client), config);
      CO_ASSERT(s.has_value());
      EXPECT_EQ(dynamic_cast<ModbusSession&>(**s).limit(), c.limit) << c.settings.dump();
    });
  }
  struct Framing {
    core::ECommType type;
    JsonValue settings;
    ModbusFraming framing;
  };
  // Both TCP types use the MBAP header, while serial types follow commSerialType. The match is
  // exact: "Ascii" selects ASCII, whereas "ascii", like a missing setting, gives RTU.
  const Framing framings[] = {
      {core::ECommType::TcpClient, JsonValue::object(), ModbusFraming::MbapStream},
      {core::ECommType::TcpServer, JsonValue::object(), ModbusFraming::MbapStream},
      {core::ECommType::Serial, JsonValue::object(), ModbusFraming::Rtu},
      {core::ECommType::Serial, JsonValue{{"commSerialType", "Ascii"}}, ModbusFraming::Ascii},
      {core::ECommType::WebSerial, JsonValue{{"commSerialType", "ascii"}}, ModbusFraming::Rtu},
  };
  for (const auto& c : framings) {
    testing::run([&]() -> asio::awaitable<void> {
      // The link is a TCP pair even for the serial cases; the framing comes from comm_type and the
      // settings, so no serial port is needed.
      auto link = co_await testing::tcp_pair();
      core::SessionConfig config;
      config.comm_type = c.type;
      config.settings = c.settings;
      auto s = co_await SystemModbusFactory{}.build_session(std::move(link.client), config);
      CO_ASSERT(s.has_value());
      EXPECT_EQ(dynamic_cast<ModbusSession&>(**s).client().framing(), c.framing);
    });
  }
}

TEST(ModbusFactory, DatagramSessionNeedsAnAddress) {
  testing::run([&]() -> asio::awaitable<void> {
    core::SessionConfig config;
    config.comm_type = core::ECommType::Udp;
    // The .invalid top-level domain is reserved and does not resolve, so the lookup fails on any
    // network.
    config.connection = JsonValue{{"hostname", "no-such-host.invalid"}, {"port", 502}};
    auto s = co_await SystemModbusFactory{}.build_datagram_session(nullptr, config);
    CO_ASSERT(!s.has_value());
    // rfind with position 0 is a prefix test. The text after the colon is left open, as resolver
    // messages differ between systems.
    EXPECT_EQ(s.error().display().rfind("resolve no-such-host.invalid:502: ", 0), 0u) << s.error().display();
  });
}

}  // namespace
}  // namespace korvidane::io::modbus
