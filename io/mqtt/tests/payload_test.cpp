/*
 * Checks the steps between an MQTT message and a variable's value: topic filters, decoding and
 * encoding payloads by format and type name, and reading driver and variable settings. A payload
 * that cannot be decoded shows up as a null value, and one that cannot be encoded as nullopt.
 * Settings never fail in these cases; odd input is clamped or replaced by a default.
 */
#include <gtest/gtest.h>

#include "core/io_types.hpp"
#include "io/mqtt/factory.hpp"
#include "io/mqtt/payload.hpp"
#include "io/mqtt/settings.hpp"
#include "io/mqtt/topic.hpp"

namespace korvidane::io::mqtt {
namespace {

using core::JsonValue;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(MqttTopic, MatchingTable) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"a/+/c", "a/b/c", true}, {"a/+/c", "a/b/c/d", false}, {"a/#", "a", true},         {"a/#", "a/b/c", true},
      {"#", "$SYS/x", false},   {"+/x", "$SYS/x", false},    {"$SYS/#", "$SYS/x", true}, {"a/b", "a/b", true},
      {"a/b", "a/b/", false},   {"a/+", "a/", true},         {"+", "a/b", false},        {"a/b/c", "a/b", false},
      {"#", "a/b", true},       {"+/+", "/x", true},         {"a", "A", false},
  };
  // Levels may be empty, so "a/+" takes "a/" and "+/+" takes "/x". A trailing "/#" also takes its
  // parent, "a" here, and a wildcard in the first level does not reach topics that start with "$".
  for (const auto& [filter, topic_name, expected] : cases) {
    EXPECT_EQ(topic::matches(filter, topic_name), expected) << filter << " ~ " << topic_name;
  }
  // A "#" must be the last level, and either wildcard must fill its level alone.
  for (const char* bad : {"a/#/b", "a/b#", "a+/b", "#/", "a/++"}) EXPECT_FALSE(topic::valid_filter(bad)) << bad;
  for (const char* good : {"+/+/#", "#", "a/b", "+", "a//b", "/"}) EXPECT_TRUE(topic::valid_filter(good)) << good;
}

TEST(MqttPayload, FormatSetting) {
  // Blanks and case are ignored, and an unknown word such as "hex" falls back to JSON.
  EXPECT_EQ(parse_payload_format(" RAW "), PayloadFormat::Binary);
  EXPECT_EQ(parse_payload_format("bytes"), PayloadFormat::Binary);
  EXPECT_EQ(parse_payload_format("Text"), PayloadFormat::Text);
  EXPECT_EQ(parse_payload_format("hex"), PayloadFormat::Json);
  EXPECT_EQ(parse_payload_format(""), PayloadFormat::Json);
}

TEST(MqttPayload, JsonPaths) {
  // A leading slash selects JSON Pointer, where ~1 stands for "/" and ~0 for "~". Otherwise dots
  // split the path and a slash is part of the key, so "a/b" looks for one key of that name and
  // finds none. An index with a leading zero or past the end gives null.
  const auto doc = bytes(R"({"a":{"b":[10,20]},"x/y":{"~":1}})");
  const std::pair<const char*, JsonValue> cases[] = {
      {"a.b.1", 20},       {"/a/b/1", 20},     {"a/b", nullptr},
      {"a.b.01", nullptr}, {"a.b.2", nullptr}, {"/a/b/-", nullptr},
      {"x/y.~", 1},        {"/x~1y/~0", 1},    {"a.b", JsonValue::array({10, 20})},
  };
  for (const auto& [path, value] : cases)
    EXPECT_EQ(decode_payload(PayloadFormat::Json, doc, path, "Int16"), value) << path;
  // An empty path yields the whole document, and the type name "Int16" does not convert or reject
  // it.
  EXPECT_EQ(decode_payload(PayloadFormat::Json, doc, "", "Int16"), JsonValue::parse(doc.begin(), doc.end()));
  EXPECT_EQ(decode_payload(PayloadFormat::Json, bytes("not json"), "", "Int16"), nullptr);
}

TEST(MqttPayload, TextByTypeName) {
  const std::tuple<const char*, const char*, JsonValue> cases[] = {
      {"Boolean", " ON ", true}, {"bool", "2", false},        {"Int16", "12", 12},
      {"Int16", "-12", -12},     {"Int16", "+12", 12},        {"Int16", "12.5", 12.5},
      {"Int16", "abc", "abc"},   {"Int16", "1e999", nullptr}, {"Int16", "99999999999999999999", 1e20},
      {"Int16", "", ""},         {"Float", "abc", "abc"},     {"Float", "3", 3.0},
      {"String", " 42 ", "42"},
  };
  // A number type does not limit the result: "12.5" stays a fraction, and twenty nines, too large
  // for a 64-bit integer, become the double 1e20. "1e999" overflows even a double and gives null,
  // while text that is no number is kept as text.
  for (const auto& [type, text, value] : cases) {
    EXPECT_EQ(decode_payload(PayloadFormat::Text, bytes(text), "", type), value) << type << " '" << text << "'";
  }
  // The invalid byte 0xFF becomes U+FFFD, three bytes in UTF-8. The literal is split because "b"
  // would otherwise be taken into the hex escape.
  EXPECT_EQ(decode_payload(PayloadFormat::Text, {0x61, 0xFF, 0x62}, "", "String"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(MqttPayload, BinaryAndEncoding) {
  // The low byte comes first: 0x34 + 0x12 * 256 = 0x1234.
  EXPECT_EQ(decode_payload(PayloadFormat::Binary, {0x34, 0x12}, "", "short"), 0x1234);
  EXPECT_EQ(decode_payload(PayloadFormat::Binary, {0x34, 0x12}, "", "NoSuchType"), nullptr);
  EXPECT_EQ(encode_payload(PayloadFormat::Binary, 0x1234, "short"), (std::vector<std::uint8_t>{0x34, 0x12}));
  EXPECT_EQ(encode_payload(PayloadFormat::Binary, JsonValue::object(), "short"), std::nullopt);
  EXPECT_EQ(encode_payload(PayloadFormat::Binary, nullptr, "short"), std::nullopt);
  EXPECT_EQ(encode_payload(PayloadFormat::Binary, 1, "NoSuchType"), std::nullopt);

  // Null as text is an empty payload that can be sent, unlike the binary case above, which yields
  // nothing to send.
  EXPECT_EQ(encode_payload(PayloadFormat::Text, nullptr, "String"), std::vector<std::uint8_t>{});
  EXPECT_EQ(encode_payload(PayloadFormat::Text, "on", "String"), bytes("on"));
  EXPECT_EQ(encode_payload(PayloadFormat::Text, true, "bool"), bytes("true"));
  EXPECT_EQ(encode_payload(PayloadFormat::Text, JsonValue::parse(R"({"a":[1,2]})"), "x"), bytes(R"({"a":[1,2]})"));
  // JSON keeps the quotes around a string, where the text format writes it bare.
  EXPECT_EQ(encode_payload(PayloadFormat::Json, "on", "String"), bytes("\"on\""));
  EXPECT_EQ(encode_payload(PayloadFormat::Json, 2.5, "Float"), bytes("2.5"));
}

TEST(MqttDriver, DescriptorAndSettings) {
  SystemMqttFactory factory;
  EXPECT_EQ(factory.name(), "MQTT");
  EXPECT_EQ(factory.descriptor().ws_subprotocol, "mqtt");
  EXPECT_EQ(factory.supported_comm_types(),
            (std::vector<core::ECommType>{core::ECommType::TcpClient, core::ECommType::WebSocket,
                                          core::ECommType::TcpServer, core::ECommType::WsServer}));
  std::vector<std::string> keys;
  for (const auto& f : factory.settings_fields()) keys.push_back(f.name);
  // The comparison covers order as well as names, so adding or moving a settings field means
  // changing this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "clientId", "username", "password", "cleanSession",
                                            "keepAliveSecs", "qos", "retain", "payloadFormat"}));

  const auto defaults = MqttSettings::read(JsonValue::object());
  EXPECT_EQ(defaults.keep_alive, 30);
  EXPECT_EQ(defaults.qos, 0);
  EXPECT_TRUE(defaults.clean_session);
  EXPECT_TRUE(defaults.allow_anonymous);
  const auto odd = MqttSettings::read(JsonValue{{"keepAliveSecs", -5},
                                                {"qos", 7},
                                                {"cleanSession", "no"},
                                                {"protocolVersion", "v5"},
                                                {"payloadFormat", " text"}});
  // Whole numbers out of range are clamped to the nearest bound: -5 becomes 0 and a QoS of 7
  // becomes 2.
  EXPECT_EQ(odd.keep_alive, 0);
  EXPECT_EQ(odd.qos, 2);
  EXPECT_TRUE(odd.clean_session) << "a value of the wrong kind counts as missing";
  EXPECT_EQ(odd.version, ProtocolVersion::V5);
  EXPECT_EQ(odd.format, PayloadFormat::Text);
  // 65535 is the largest value that fits the two-byte keep-alive field of a CONNECT.
  EXPECT_EQ(MqttSettings::read(JsonValue{{"keepAliveSecs", 70000}, {"qos", 1.5}}).keep_alive, 65535);
  // A fraction is neither rounded nor clamped; it counts as missing and gives the default 0.
  EXPECT_EQ(MqttSettings::read(JsonValue{{"qos", 1.5}}).qos, 0);
  for (std::uint8_t level : {0, 1, 2}) {
    EXPECT_EQ(MqttSettings::read(JsonValue{{"qos", std::string(1, static_cast<char>('0' + level))}}).qos, level)
        << "the form's dropdown gives the level as text";
  }
  // Text is not clamped as numbers are: "3" gives the default 0, where the number 7 gave 2.
  EXPECT_EQ(MqttSettings::read(JsonValue{{"qos", "3"}}).qos, 0);

  core::Variable v;
  v.name = "t";
  v.parameters = {{"Topic", "  a/b "}, {"Path", " x.y "}};
  // Blanks around the topic and the path are cut, since a blank left in a topic would make it a
  // different topic.
  const auto var = to_mqtt_var(v);
  EXPECT_EQ(var.topic, "a/b");
  EXPECT_EQ(var.path, "x.y");
}

}  // namespace
}  // namespace korvidane::io::mqtt
