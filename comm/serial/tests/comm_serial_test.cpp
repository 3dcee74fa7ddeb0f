/*
 * Checks the serial transport without a real device: the factory's defaults, the order and wording
 * of its settings errors, the fallbacks of the optional settings, and an open that fails. Most
 * cases stop at create_connector or read_serial_options, which only read the settings. The last
 * one goes on to open a path that does not exist, so the I/O context is needed there alone.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "comm/serial/comm_serial.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"

namespace korvidane::comm::serial {
namespace {

using core::CommError;
using core::JsonValue;
using core::MessageLog;

TEST(SerialFactory, DefaultsAreTheSameForEveryDriver) {
  const JsonValue expected{{"port", ""}, {"baudRate", 9600u}, {"dataBits", 8u}, {"parity", "None"}, {"stopBits", 1u}};
  // The driver name must make no difference, not even an empty one.
  for (const char* name : {"Modbus", "Firmata", ""}) EXPECT_EQ(CommSerialFactory{}.default_settings(name), expected);
  EXPECT_EQ(CommSerialFactory{}.comm_type(), core::ECommType::Serial);
  EXPECT_EQ(CommSerialFactory{}.view_id(), "comm.serial");
  EXPECT_FALSE(CommSerialFactory{}.is_server());
}

TEST(SerialFactory, RequiredSettingsInOrder) {
  // The port is judged before the baud rate: an empty port with no baud rate at all reports the
  // port. A value that is not an integer, such as 9600.5 or "9600", counts as missing, while an
  // integer outside the 32-bit range is quoted in the error; 4294967296 is one above the largest
  // accepted.
  const std::pair<JsonValue, const char*> cases[] = {
      {JsonValue{{"baudRate", 9600}}, "missing or invalid setting: 'port' is required"},
      {JsonValue{{"port", 3}, {"baudRate", 9600}}, "missing or invalid setting: 'port' is required"},
      {JsonValue{{"port", ""}}, "missing or invalid setting: 'port' is required"},
      {JsonValue{{"port", "COM3"}}, "missing or invalid setting: 'baudRate' is required"},
      {JsonValue{{"port", "COM3"}, {"baudRate", 9600.5}}, "missing or invalid setting: 'baudRate' is required"},
      {JsonValue{{"port", "COM3"}, {"baudRate", "9600"}}, "missing or invalid setting: 'baudRate' is required"},
      {JsonValue{{"port", "COM3"}, {"baudRate", -1}}, "missing or invalid setting: 'baudRate' out of range: -1"},
      {JsonValue{{"port", "COM3"}, {"baudRate", 4294967296}},
       "missing or invalid setting: 'baudRate' out of range: 4294967296"},
  };
  for (const auto& [settings, error] : cases) {
    MessageLog log;
    auto connector = CommSerialFactory{}.create_connector(settings, log);
    ASSERT_FALSE(connector.has_value()) << settings.dump();
    EXPECT_EQ(connector.error().display(), error) << settings.dump();
    EXPECT_EQ(log.size(), 0u);
  }
}

TEST(SerialFactory, OptionalSettingsFallBackToEightNoneOne) {
  struct Case {
    JsonValue extra;
    SerialOptions expected;
  };
  // Every expectation shares the largest accepted baud rate, 4294967295, so the same cases also
  // check that it survives unchanged.
  const auto with = [](std::uint8_t bits, Parity parity, bool two) {
    return SerialOptions{"/dev/ttyS9", 4294967295u, two, parity, bits};
  };
  const Case cases[] = {
      {JsonValue::object(), with(8, Parity::None, false)},
      {JsonValue{{"dataBits", 5}}, with(5, Parity::None, false)},
      {JsonValue{{"dataBits", 7}}, with(7, Parity::None, false)},
      {JsonValue{{"dataBits", 9}}, with(8, Parity::None, false)},
      {JsonValue{{"dataBits", 4}}, with(8, Parity::None, false)},
      {JsonValue{{"dataBits", -1}}, with(8, Parity::None, false)},
      {JsonValue{{"parity", "Even"}}, with(8, Parity::Even, false)},
      {JsonValue{{"parity", "Odd"}}, with(8, Parity::Odd, false)},
      {JsonValue{{"parity", "even"}}, with(8, Parity::None, false)},
      {JsonValue{{"stopBits", 2}}, with(8, Parity::None, true)},
      {JsonValue{{"stopBits", 1.5}}, with(8, Parity::None, false)},
      {JsonValue{{"stopBits", 3}}, with(8, Parity::None, false)},
  };
  for (const auto& c : cases) {
    JsonValue settings{{"port", "/dev/ttyS9"}, {"baudRate", 4294967295u}};
    // Each case changes at most one optional key, so a wrong result points at that key; for
    // example dataBits 9 must give 8 and leave parity and stop bits at their defaults.
    settings.update(c.extra);
    auto options = read_serial_options(settings);
    ASSERT_TRUE(options.has_value()) << settings.dump();
    EXPECT_EQ(*options, c.expected) << settings.dump();
  }
}

TEST(SerialConnector, AMissingDeviceFailsToOpenAndLogsNothing) {
  boost::asio::io_context io;
  MessageLog log;
  auto connector =
      CommSerialFactory{}.create_connector(JsonValue{{"port", "/dev/no-such-serial-port"}, {"baudRate", 9600}}, log);
  // The settings are valid, so the connector is created; the missing path shows up only when the
  // port is opened.
  ASSERT_TRUE(connector.has_value());
  auto comm = testing::run(io, (*connector)->open());
  ASSERT_FALSE(comm.has_value());
  EXPECT_EQ(comm.error(), CommError::connection_failed("No such file or directory"));
  EXPECT_EQ(log.size(), 0u);
}

}  // namespace
}  // namespace korvidane::comm::serial
