/*
 * Covers how settings reach a session and how failures and endpoints are put into words. The
 * lenient getters of SessionConfig give a fallback for a value of the wrong kind, while
 * CommSettings offers an optional or a required lookup whose failure is a CommError. Further
 * tables fix the error prefixes, the endpoint text for each transport kind and the conversion of
 * clock readings to milliseconds.
 */
#include "core/errors.hpp"
#include "core/session_config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvidane::core {
namespace {

// Puts the same object into both settings and connection, so one text serves the setting_ and
// conn_ getters alike. The text must be valid JSON, because the parse result is dereferenced
// unchecked.
SessionConfig config_with(const char* settings_text) {
  SessionConfig c;
  c.settings = *parse_json(settings_text);
  c.connection = c.settings;
  return c;
}

TEST(SessionConfig, GettersTakeOnlyTheirOwnKind) {
  auto c = config_with(
      R"({"neg":-5,"max":9223372036854775807,"min":-9223372036854775808,"big":18446744073709551615,)"
      R"("float":1000.0,"digits":"502","t":true,"f":false,"zero":0,"one":1,"strue":"true","nul":null,"empty":""})");
  struct I64Case {
    const char* key;
    std::int64_t expected;
  };
  // The fallback 7 occurs nowhere in the settings, so getting it proves that the value was not
  // used. No conversion takes place: 1000.0 and "502" fall back, and so does 18446744073709551615,
  // which does not fit in a signed 64-bit integer.
  for (const auto& k : {I64Case{"neg", -5}, I64Case{"max", 9223372036854775807LL},
                        I64Case{"min", -9223372036854775807LL - 1}, I64Case{"big", 7}, I64Case{"float", 7},
                        I64Case{"digits", 7}, I64Case{"nul", 7}, I64Case{"missing", 7}, I64Case{"t", 7}}) {
    EXPECT_EQ(c.setting_i64(k.key, 7), k.expected) << k.key;
    EXPECT_EQ(c.conn_i64(k.key, 7), k.expected) << k.key;
  }
  struct BoolCase {
    const char* key;
    bool fallback;
    bool expected;
  };
  // The fallbacks for "zero", "one" and "strue" are the opposite of what a conversion would give.
  // With fallback true, 0 stays true, which shows that numbers and strings are not read as
  // booleans.
  for (const auto& b : {BoolCase{"t", false, true}, BoolCase{"f", true, false}, BoolCase{"zero", true, true},
                        BoolCase{"one", false, false}, BoolCase{"strue", false, false}, BoolCase{"nul", true, true},
                        BoolCase{"missing", false, false}}) {
    EXPECT_EQ(c.setting_bool(b.key, b.fallback), b.expected) << b.key;
  }
  // An empty string is a value like any other, so it does not trigger the fallback; null and a
  // missing key do.
  EXPECT_EQ(c.setting_str("empty", "dflt"), "");
  EXPECT_EQ(c.setting_str("digits", "dflt"), "502");
  EXPECT_EQ(c.setting_str("neg", "dflt"), "dflt");
  EXPECT_EQ(c.conn_str("nul", "dflt"), "dflt");
  EXPECT_EQ(c.conn_str("missing", "dflt"), "dflt");
}

TEST(SessionConfig, BuiltFromPollConfig) {
  PollConfig p;
  p.io_name = "Modbus";
  p.comm_type = ECommType::Serial;
  p.connection = *parse_json(R"({"port":"/dev/ttyUSB0"})");
  p.settings = *parse_json(R"({"timeoutMs":250})");
  // The second variable leaves out its trailing members, which then take their defaults. Both have
  // to arrive in the order given here.
  p.variables = {VariableDef{"a", "u16", 16, true, "c", {{"k", "v"}}}, VariableDef{"b", "bool", 1}};
  SessionConfig c = build_session_config(p);
  ASSERT_EQ(c.variables.size(), 2u);
  EXPECT_EQ(c.variables[0].name, "a");
  EXPECT_EQ(c.variables[0].param("k"), "v");
  EXPECT_TRUE(c.variables[0].write);
  EXPECT_EQ(c.variables[1].name, "b");
  EXPECT_EQ(c.comm_type, ECommType::Serial);
  EXPECT_EQ(c.conn_str("port", ""), "/dev/ttyUSB0");
  EXPECT_EQ(c.setting_i64("timeoutMs", 0), 250);
}

TEST(CommSettings, OptionalAndRequired) {
  JsonValue obj = *parse_json(R"({"hostname":"plc","port":5,"empty":"","f":1.5})");
  CommSettings s(obj);
  EXPECT_EQ(s.get_str("hostname"), "plc");
  EXPECT_FALSE(s.get_str("port"));
  EXPECT_EQ(s.get_i64("port"), 5);
  EXPECT_FALSE(s.get_i64("f"));
  // Required means present and a string, not non-empty, so "" passes. The number under "port"
  // fails with the same message as a missing key.
  EXPECT_EQ(s.require_str("empty").value(), "");
  for (const char* key : {"port", "missing"}) {
    auto r = s.require_str(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind(), CommError::Kind::InvalidSetting);
    EXPECT_EQ(r.error().display(), fmt::format("missing or invalid setting: '{}' is required", key));
  }
  EXPECT_EQ(IoError(s.require_str("port").error()).display(),
            "comm error: missing or invalid setting: 'port' is required");
}

TEST(Errors, DisplayPrefixes) {
  struct Case {
    IoError error;
    const char* display;
  };
  // A CommError converts to an IoError when its row is built, which adds the "comm error: "
  // prefix. IoError::other has no such inner error and shows its text bare.
  const Case cases[] = {
      {CommError::connection_failed("refused"), "comm error: connection failed: refused"},
      {CommError::invalid_setting("x"), "comm error: missing or invalid setting: x"},
      {CommError::io("broken pipe"), "comm error: i/o error: broken pipe"},
      {CommError::other("plain"), "comm error: plain"},
      {IoError::other("plain"), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(CommError::io("x").display(), "i/o error: x");
  EXPECT_EQ(CommError::other("x").display(), "x");
  EXPECT_EQ(fmt::format("{}", IoError(CommError::io("x"))), "comm error: i/o error: x");
  // comm() points to the wrapped CommError and is null when there is none, so callers have to
  // check it before use.
  ASSERT_NE(IoError(CommError::io("x")).comm(), nullptr);
  EXPECT_EQ(IoError::other("x").comm(), nullptr);
}

TEST(EndpointText, ByTransportKind) {
  struct Case {
    const char* settings;
    ECommType type;
    const char* text;
  };
  // For the client kinds the host and ":port" are each added only if usable: port 502 without a
  // host gives ":502", and a port given as the string "502" is left out. Serial kinds are the
  // reverse and take the port as a string. Empty text counts as missing for them and for the
  // endpoint kinds, while a client with neither part gives an empty result.
  const Case cases[] = {
      {R"({"hostname":"plc","port":502})", ECommType::TcpClient, "plc:502"},
      {R"({"hostname":"","port":502})", ECommType::Udp, ":502"},
      {R"({"port":502})", ECommType::Ssh, ":502"},
      {R"({"hostname":"plc"})", ECommType::TcpClient, "plc"},
      {R"({"hostname":"plc","port":"502"})", ECommType::TcpClient, "plc"},
      {R"({})", ECommType::TcpClient, ""},
      {R"({"port":1502})", ECommType::TcpServer, ":1502"},
      {R"({})", ECommType::WsServer, "(server)"},
      {R"({"port":"/dev/ttyS0"})", ECommType::Serial, "/dev/ttyS0"},
      {R"({"port":""})", ECommType::WebSerial, "(no port)"},
      {R"({})", ECommType::Serial, "(no port)"},
      {R"({"endpoint":"ws://x:1"})", ECommType::WebSocket, "ws://x:1"},
      {R"({"endpoint":""})", ECommType::MqttTopic, "(no endpoint)"},
      {R"({"hostname":"h","port":1})", ECommType::QrScanner, "(no endpoint)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_text(*parse_json(c.settings), c.type), c.text) << c.settings << " " << comm_type_name(c.type);
  }
}

TEST(Clock, MillisecondsSinceEpoch) {
  using namespace std::chrono;
  const std::uint64_t t = now_ms();
  EXPECT_GT(t, 1'600'000'000'000ULL);  // after 2020
  EXPECT_LT(t, 4'102'444'800'000ULL);  // before 2100
  const system_clock::time_point epoch{};
  // Part milliseconds are cut off, not rounded: 2.999999999 s is 2999 ms, not 3000.
  EXPECT_EQ(epoch_ms(epoch + seconds(2) + nanoseconds(999'999'999)), 2999u);
  EXPECT_EQ(epoch_ms(epoch), 0u);
  // The result is unsigned, so a time before the epoch is held at 0; -1000 ms would otherwise wrap
  // round to a huge number.
  EXPECT_EQ(epoch_ms(epoch - seconds(1)), 0u);  // a clock set before 1970
  EXPECT_EQ(epoch_ms(epoch - nanoseconds(1)), 0u);
}

}  // namespace
}  // namespace korvidane::core
