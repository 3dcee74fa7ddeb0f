/*
 * Fixes the JSON form of connections, poll configurations, creation inputs and write requests:
 * which members may be missing, what they default to, what text is written and which error is
 * given. Most tests read a text into a record and compare its fields, its written form or the
 * message. A connection can be read straight from text or from a parsed JsonValue; the two ways
 * agree on the field cases and part on repeated keys. The last test ties the names of the
 * communication kinds to their numbers.
 */
#include "core/connection.hpp"

#include <gtest/gtest.h>

namespace korvidane::core {
namespace {

// Leaves out connection, settings, signalGen, createdAt and updatedAt, the five members that have
// a default.
constexpr const char* kMinimal =
    R"({"id":"c1","name":"Plant","ioName":"Modbus","commType":"TcpClient","pollPeriodMs":100,"variables":[]})";

// Replaces or removes one member of the minimal connection and returns the text.
std::string minimal_with(const char* key, const char* value_text) {
  // The parse result is used without a check, so kMinimal and value_text must both be valid JSON.
  JsonValue v = *parse_json(kMinimal);
  // A null pointer removes the member, while the text "null" stores a JSON null. The difference
  // matters for connection and settings, which may be missing but not null.
  if (value_text == nullptr)
    v.erase(key);
  else
    v[key] = *parse_json(value_text);
  return write_compact(v);
}

TEST(Connection, MinimalObjectReadsWithDefaultsAndWritesElevenKeys) {
  auto c = connection_from_text(kMinimal);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->comm_type, ECommType::TcpClient);
  // A missing connection or settings becomes an empty object, not null, whereas a missing
  // signalGen is written back as null.
  EXPECT_EQ(c->connection, JsonValue::object());
  EXPECT_EQ(c->settings, JsonValue::object());
  EXPECT_FALSE(c->signal_gen);
  EXPECT_EQ(c->created_at, 0u);
  EXPECT_EQ(c->updated_at, 0u);
  EXPECT_EQ(serialize_connection(*c),
            R"({"id":"c1","name":"Plant","ioName":"Modbus","commType":"TcpClient","connection":{},)"
            R"("pollPeriodMs":100,"settings":{},"variables":[],"signalGen":null,"createdAt":0,"updatedAt":0})");
}

TEST(Connection, PrettyFormIsExact) {
  // Input and output differ on several points: commType comes as an object with one null member
  // and goes out as a plain name, the variable comes as an array and gains member names, hostname
  // is written before port, and the unknown member is dropped. updatedAt is the largest unsigned
  // 64-bit number, which a pass through a double would round.
  auto c = connection_from_text(
      R"({"id":"c1","name":"Line \"A\"","ioName":"Modbus","commType":{"Udp":null},"pollPeriodMs":250,)"
      R"("connection":{"port":502,"hostname":"10.0.0.5"},"variables":[["v","u16",16,false,"",{"ModbusAddress":"4"}]],)"
      R"("createdAt":1700000000000,"updatedAt":18446744073709551615,"unknown":{"deep":[1]}})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(connection_to_pretty_json(*c),
            "{\n"
            "  \"id\": \"c1\",\n"
            "  \"name\": \"Line \\\"A\\\"\",\n"
            "  \"ioName\": \"Modbus\",\n"
            "  \"commType\": \"Udp\",\n"
            "  \"connection\": {\n"
            "    \"hostname\": \"10.0.0.5\",\n"
            "    \"port\": 502\n"
            "  },\n"
            "  \"pollPeriodMs\": 250,\n"
            "  \"settings\": {},\n"
            "  \"variables\": [\n"
            "    {\n"
            "      \"name\": \"v\",\n"
            "      \"typeName\": \"u16\",\n"
            "      \"sizeInBits\": 16,\n"
            "      \"write\": false,\n"
            "      \"comment\": \"\",\n"
            "      \"parameters\": {\n"
            "        \"ModbusAddress\": \"4\"\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"signalGen\": null,\n"
            "  \"createdAt\": 1700000000000,\n"
            "  \"updatedAt\": 18446744073709551615\n"
            "}");
  // Both forms read back to the same record.
  EXPECT_EQ(connection_from_text(connection_to_pretty_json(*c)).value(), *c);
  EXPECT_EQ(connection_from_text(serialize_connection(*c)).value(), *c);
}

TEST(Connection, FieldCases) {
  struct Case {
    const char* key;
    const char* value;  // nullptr: member removed
    bool ok;
    const char* message;  // exact error text, when given
  };
  // A period must be a plain integer that is not negative: 0 and the unsigned 64-bit maximum pass,
  // but 1e3 fails though its value is whole. A kind given as an object needs exactly one member
  // with the value null, so {}, two members and {"TcpClient":1} fail.
  const Case cases[] = {
      {"pollPeriodMs", nullptr, false, "missing field `pollPeriodMs`"},
      {"pollPeriodMs", "0", true, nullptr},
      {"pollPeriodMs", "18446744073709551615", true, nullptr},
      {"pollPeriodMs", "-1", false, nullptr},
      {"pollPeriodMs", "100.5", false, nullptr},
      {"pollPeriodMs", "1e3", false, nullptr},
      {"pollPeriodMs", "\"100\"", false, nullptr},
      {"connection", "null", false, nullptr},
      {"settings", "null", false, nullptr},
      {"settings", "[]", false, nullptr},
      {"signalGen", "null", true, nullptr},
      {"variables", nullptr, false, "missing field `variables`"},
      {"variables", "null", false, nullptr},
      {"createdAt", "-5", false, nullptr},
      {"commType", "\"tcpclient\"", false,
       "unknown variant `tcpclient`, expected one of `None`, `TcpClient`, `TcpServer`, `Udp`, `Serial`, "
       "`WebSocket`, `WsServer`, `WebSerial`, `WebRtc`, `WebNfc`, `WebEvents`, `Bluetooth`, `NamedPipe`, "
       "`RawEther`, `MqttTopic`, `Program`, `QrScanner`, `Ssh`"},
      {"commType", R"({"TcpClient":null})", true, nullptr},
      {"commType", R"("None")", true, nullptr},
      {"commType", R"({"TcpClient":1})", false, nullptr},
      {"commType", R"({})", false, nullptr},
      {"commType", R"({"TcpClient":null,"Udp":null})", false, nullptr},
      {"commType", "1", false, nullptr},
      {"commType", "null", false, nullptr},
      {"id", "5", false, nullptr},
  };
  // Both readers must accept or reject each text alike. The message is compared for the text
  // reader only, and the check of from_text keeps error() from being called on a result that holds
  // a value.
  for (const auto& c : cases) {
    const std::string text = minimal_with(c.key, c.value);
    auto from_text = connection_from_text(text);
    auto from_value = connection_from_json(*parse_json(text));
    EXPECT_EQ(from_text.has_value(), c.ok) << text;
    EXPECT_EQ(from_value.has_value(), c.ok) << text;
    if (!c.ok && c.message && !from_text) {
      EXPECT_EQ(from_text.error().message, c.message);
    }
  }
  // Several missing: the first in declaration order is named.
  JsonValue v = *parse_json(kMinimal);
  v.erase("name");
  v.erase("variables");
  EXPECT_EQ(connection_from_json(v).error().message, "missing field `name`");
}

TEST(Connection, RepeatedKeyFromTextOnly) {
  const std::string text =
      R"({"id":"c1","name":"first","ioName":"M","commType":"Udp","pollPeriodMs":1,"variables":[],"name":"second"})";
  // The text reader meets name twice and can report it. parse_json keeps only the last one, so the
  // reader of a parsed value has no repeat left to find.
  auto from_text = connection_from_text(text);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().kind, JsonErrorKind::DuplicateField);
  EXPECT_EQ(from_text.error().message, "duplicate field `name`");
  auto from_value = connection_from_json(*parse_json(text));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->name, "second");
  // Keys repeated inside the free-form settings objects keep their last value.
  auto inner =
      connection_from_text(R"({"id":"c1","name":"n","ioName":"M","commType":"Udp","pollPeriodMs":1,"variables":[],)"
                           R"("connection":{"port":1,"port":2}})");
  ASSERT_TRUE(inner) << inner.error().message;
  EXPECT_EQ(inner->connection["port"], 2);
}

TEST(Connection, ArrayForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* message;
  };
  // The order is id, name, ioName, commType, connection, pollPeriodMs, settings, variables,
  // signalGen, createdAt, updatedAt. The last three may be absent, and a twelfth element is an
  // error. The length in the message is the place, counted from 0, of the first missing element
  // without a default: four elements also give 5, because connection at place 4 has a default and
  // pollPeriodMs at place 5 has none.
  const Case cases[] = {
      {R"(["c1","n","M","TcpClient",{},100,{},[]])", true, nullptr},
      {R"(["c1","n","M","TcpClient",{},100,{},[],null,1,2])", true, nullptr},
      {R"(["c1","n","M","TcpClient",{},100,{},[],null,1,2,3])", false, nullptr},
      {R"(["c1","n","M","TcpClient",{}])", false, "invalid length 5, expected struct Connection with 11 elements"},
      {R"(["c1","n","M","TcpClient"])", false, "invalid length 5, expected struct Connection with 11 elements"},
      {R"(["c1","n","M","TcpClient",{},100,{}])", false,
       "invalid length 7, expected struct Connection with 11 elements"},
  };
  for (const auto& c : cases) {
    auto r = connection_from_text(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok && c.message && !r) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  auto eight = connection_from_text(R"(["c1","n","M","TcpClient",{},100,{},[]])");
  ASSERT_TRUE(eight);
  EXPECT_FALSE(eight->signal_gen);
  EXPECT_EQ(eight->created_at, 0u);
}

TEST(PollConfig, ReadsLikeConnectionWithoutIdentity) {
  // An empty signalGen object counts as present and enabled, unlike a missing or null one. Three
  // elements are enough for a variable.
  auto p = poll_config_from_text(
      R"({"ioName":"Modbus","commType":"TcpServer","pollPeriodMs":20,"variables":[["a","u16",16]],"signalGen":{}})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->comm_type, ECommType::TcpServer);
  ASSERT_EQ(p->variables.size(), 1u);
  ASSERT_TRUE(p->signal_gen);
  EXPECT_TRUE(p->signal_gen->enabled);
  // Six elements end with variables, the last one required. With five, variables at place 5,
  // counted from 0, is the first one missing, hence the length 5 in the message.
  EXPECT_TRUE(poll_config_from_text(R"(["M","Udp",{},1,{},[]])"));
  EXPECT_EQ(poll_config_from_text(R"(["M","Udp",{},1,{}])").error().message,
            "invalid length 5, expected struct PollConfig with 7 elements");
  EXPECT_EQ(poll_config_from_text(R"({"ioName":"M","commType":"Udp","variables":[]})").error().message,
            "missing field `pollPeriodMs`");
}

TEST(CreateConnectionInput, OptionalKind) {
  // The kind may be absent, null or cut off with the end of the array. In each case the field
  // stays empty instead of taking the kind named None, whereas a wrong name such as ssh is an
  // error.
  for (const char* text :
       {R"({"name":"n","ioName":"M"})", R"({"name":"n","ioName":"M","commType":null})", R"(["n","M"])"}) {
    auto r = create_connection_input_from_text(text);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->comm_type) << text;
  }
  auto with = create_connection_input_from_text(R"({"name":"n","ioName":"M","commType":"Ssh"})");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->comm_type, ECommType::Ssh);
  EXPECT_FALSE(create_connection_input_from_text(R"({"name":"n"})"));
  EXPECT_FALSE(create_connection_input_from_text(R"({"name":"n","ioName":"M","commType":"ssh"})"));
}

TEST(WriteRequest, NullIsAValue) {
  // null can itself be the value to write, so a request without the member must fail and not be
  // read as null.
  auto r = write_request_from_text(R"({"name":"v","value":null})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->value.is_null());
  auto arr = write_request_from_text(R"(["v",{"a":[1.5]}])");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(json_identical(arr->value, *parse_json(R"({"a":[1.5]})")));
  EXPECT_EQ(write_request_from_text(R"({"name":"v"})").error().message, "missing field `value`");
  EXPECT_EQ(write_request_from_text(R"(["v"])").error().message,
            "invalid length 1, expected struct WriteRequest with 2 elements");
}

TEST(ECommType, NamesAndIds) {
  ASSERT_EQ(comm_type_names().size(), 18u);
  // Casts 0 to 17 to the enum, so the kinds must be numbered without a gap. Adding a kind means
  // changing both this bound and the count above.
  for (std::size_t i = 0; i < 18; ++i) {
    auto kind = static_cast<ECommType>(i);
    EXPECT_EQ(comm_type_from_name(comm_type_name(kind)).value(), kind);
  }
  EXPECT_EQ(comm_type_name(ECommType::Ssh), "Ssh");
  // Pins the number itself: a kind inserted before RawEther would shift it, which the loop above
  // cannot notice because names would still convert back and forth.
  EXPECT_EQ(static_cast<int>(ECommType::RawEther), 13);
  EXPECT_FALSE(comm_type_from_name("TCPCLIENT"));
  EXPECT_FALSE(comm_type_from_name(""));
}

}  // namespace
}  // namespace korvidane::core
