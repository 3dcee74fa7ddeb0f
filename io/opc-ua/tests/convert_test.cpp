/*
 * Checks the conversions between what a user writes and what goes over the wire, without a server.
 * Node ids are parsed from text and formatted back, variables become nodes with an address and a
 * type id, and values pass between Variant and JSON in both directions. Parsing a node id fails
 * with a plain string and converting a value with an error object, and the tests compare both
 * texts in full. Most tests are tables whose rows each stand alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "io/opc-ua/convert.hpp"
#include "io/opc-ua/node_text.hpp"

namespace korvidane::io::opcua {
namespace {

using core::JsonValue;

TEST(NodeIdText, ParsesAndFormats) {
  // Outer spaces are cut off, and only the first '=' after the ';' separates kind and identifier,
  // so the one in Motor=On belongs to the name.
  auto s = parse_node_id("  ns=2;s=Line1.Motor=On ");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, NodeId::str(2, "Line1.Motor=On"));
  EXPECT_EQ(format_node_id(*parse_node_id("i=85")), "i=85");
  // Namespace 0 is the default and is left out when formatting, so both spellings of i=85 give the
  // same text.
  EXPECT_EQ(format_node_id(*parse_node_id("ns=0;i=85")), "i=85");
  EXPECT_EQ(format_node_id(*parse_node_id("ns=+3;i=+7")), "ns=3;i=7");

  auto g = parse_node_id("g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->guid[0], 0x91);  // the first group goes on the wire little-endian
  EXPECT_EQ(format_node_id(*g), "g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  // Lower case and missing dashes make no difference: the 32 hex digits count.
  EXPECT_EQ(*parse_node_id("g=72962b91fa754ae6-8d28b404dc7daf63"), *g);

  auto b = parse_node_id("b=AQID");
  EXPECT_EQ(b->opaque, (core::Bytes{1, 2, 3}));
  // Spaces inside the base64 text are skipped, and padding is accepted even where the four
  // characters before it already form a full group.
  EXPECT_EQ(parse_node_id("b=AQ ID==")->opaque, (core::Bytes{1, 2, 3}));
  EXPECT_EQ(format_node_id(*parse_node_id("b=AQI=")), "b=AQI=");
}

TEST(NodeIdText, RefusesWithTheReason) {
  // The numeric cases sit just past or well outside their range: 4294967296 is one more than 32
  // bits hold, and a namespace has 16 bits, so 70000 does not fit. The GUID has 31 digits instead
  // of 32.
  const std::pair<const char*, const char*> cases[] = {
      {"ns=2;i=-1", "NodeId \"ns=2;i=-1\": invalid numeric id \"-1\""},
      {"ns=70000;i=1", "NodeId \"ns=70000;i=1\": invalid namespace \"70000\""},
      {"x=1", "NodeId \"x=1\": unknown id kind \"x\""},
      {"ns=2i=5", "NodeId \"ns=2i=5\": ns= without ';'"},
      {"s", "NodeId \"s\": missing identifier (expected i=/s=/g=/b=)"},
      {"   ", "empty NodeId"},
      {"i=4294967296", "NodeId \"i=4294967296\": invalid numeric id \"4294967296\""},
      {"g=72962B91-FA75-4AE6-8D28-B404DC7DAF6",
       "NodeId \"g=72962B91-FA75-4AE6-8D28-B404DC7DAF6\": invalid GUID "
       "\"72962B91-FA75-4AE6-8D28-B404DC7DAF6\""},
      {"b=AQ*D", "NodeId \"b=AQ*D\": invalid base64 \"AQ*D\""},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_node_id(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(NodeVars, AddressesAndTypes) {
  auto var = [](std::string name, std::string type, core::VariableParameters p) {
    core::Variable v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.parameters = std::move(p);
    return v;
  };
  // The four rows are a type taken from the variable, a missing NodeId, a DataType that outranks
  // the type name (Float gives 10 although the variable says int), and a bad address with an
  // unknown type.
  auto nodes = to_node_var({
      var("a", "int", {{"NodeId", "ns=2;i=1"}}),
      var("none", "int", {}),
      var("b", "int", {{"NodeId", "ns=2;i=2"}, {"DataType", "Float"}}),
      var("c", "mystery", {{"NodeId", "x=1"}, {"DataType", ""}}),
  });
  // Variables that cannot be read keep their place, so the index of a node is also the index of
  // its variable.
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(*nodes[0].name, "a");
  EXPECT_TRUE(nodes[0].type_known);
  EXPECT_EQ(nodes[0].type, 4);  // IEC INT is 16 bits
  EXPECT_EQ(*nodes[1].name, "none");  // kept, with the reason it is never read
  EXPECT_EQ(nodes[1].error, "no NodeId parameter");
  EXPECT_EQ(nodes[2].type, 10);
  EXPECT_FALSE(nodes[3].type_known);
  EXPECT_EQ(nodes[3].error, "NodeId \"x=1\": unknown id kind \"x\"");

  EXPECT_EQ(type_id_from_name(" LREAL "), 11);
  EXPECT_EQ(type_id_from_name("long"), 6);
  EXPECT_EQ(type_id_from_name("statuscode"), 19);
  // Built-in type 14 exists but has no name a user can give.
  EXPECT_EQ(type_id_from_name("guid"), std::nullopt);
}

TEST(ValueJson, VariantToJson) {
  EXPECT_EQ(variant_to_json(Variant()), JsonValue(nullptr));
  EXPECT_EQ(variant_to_json(Variant(std::int16_t{-3})), JsonValue(-3));
  // JSON has no NaN, so it turns into null like a missing value.
  EXPECT_EQ(variant_to_json(Variant(std::numeric_limits<double>::quiet_NaN())), JsonValue(nullptr));
  EXPECT_EQ(variant_to_json(Variant(DateTime{133000000000000000})), JsonValue(133000000000000000));
  // A null string becomes null, while a LocalizedText without text, two lines below, becomes an
  // empty string.
  EXPECT_EQ(variant_to_json(Variant(UaString{})), JsonValue(nullptr));
  EXPECT_EQ(variant_to_json(Variant(UaByteString{core::Bytes{1, 255}})), JsonValue::parse("[1,255]"));
  EXPECT_EQ(variant_to_json(Variant(LocalizedText{"en", std::nullopt})), JsonValue(""));
  EXPECT_EQ(variant_to_json(Variant(NodeId::str(3, "Motor"))), JsonValue("ns=3;s=Motor"));
  EXPECT_EQ(variant_to_json(Variant(VariantArray{6, {Variant(std::int32_t{1}), Variant(std::int32_t{2})}})),
            JsonValue::parse("[1,2]"));
}

// One JSON text and the Variant it must give. The type is used only if known is true; otherwise it
// is 0 and the type is inferred from the JSON.
struct WriteCase {
  const char* json;
  bool known;
  std::uint8_t type;
  Variant expected;
};

TEST(ValueJson, ConversionsForWrites) {
  // For a known type, fractions are cut off, so 12.9 gives 12, and any number but 0 is true. The
  // largest UInt64 survives, which a detour through double would not allow. For an unknown type,
  // 3000000000 exceeds 2147483647 and becomes Int64, and an array takes the type of its first
  // element, so "2" turns into a number.
  const WriteCase cases[] = {
      {"\"12.9\"", true, type_id::Byte, Variant(std::uint8_t{12})},
      {"12.9", true, type_id::Byte, Variant(std::uint8_t{12})},
      {"true", true, type_id::Byte, Variant(std::uint8_t{1})},
      {"\"ON\"", true, type_id::Boolean, Variant(true)},
      {"\"off\"", true, type_id::Boolean, Variant(false)},
      {"\"\"", true, type_id::Boolean, Variant(false)},
      {"0.5", true, type_id::Boolean, Variant(true)},
      {"-128", true, type_id::SByte, Variant(std::int8_t{-128})},
      {"18446744073709551615", true, type_id::UInt64, Variant(std::uint64_t{18446744073709551615ull})},
      {"\" 42 \"", true, type_id::Int32, Variant(std::int32_t{42})},
      {"1", true, type_id::Float, Variant(1.0f)},
      {"null", true, type_id::String, Variant(UaString{""})},
      {"{\"a\":1}", true, type_id::String, Variant(UaString{"{\"a\":1}"})},
      {"3000000000", false, 0, Variant(std::int64_t{3000000000})},
      {"1.0", false, 0, Variant(1.0)},
      {"null", false, 0, Variant()},
      {"[1, \"2\"]", false, 0, Variant(VariantArray{6, {Variant(std::int32_t{1}), Variant(std::int32_t{2})}})},
      {"[true]", true, type_id::Boolean, Variant(VariantArray{1, {Variant(true)}})},
      {"5", true, type_id::DateTime, Variant(DateTime{5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json_to_variant(JsonValue::parse(c.json), c.known, c.type);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(*v, c.expected);
  }
}

TEST(ValueJson, RefusedWrites) {
  // Numbers out of range are refused and not clamped. Spaces around " on" are not trimmed, unlike
  // those around " 42 " for an integer. One bad element refuses the whole array, and the text
  // names just that element.
  const std::tuple<const char*, bool, std::uint8_t, const char*> cases[] = {
      {"300", true, type_id::Byte, "value 300 out of range for Byte"},
      {"-1", true, type_id::UInt32, "value -1 out of range for UInt32"},
      {"1e300", true, type_id::Int64, "value 1e+300 out of range for Int64"},
      {"1e300", true, type_id::Float, "value 1e+300 out of range for Float"},
      {"\"nan\"", true, type_id::Double, "not a finite number: nan"},
      {"\"1e999\"", true, type_id::Int32, "not a finite number: 1e999"},
      {"\" on\"", true, type_id::Boolean, "not a boolean:  on"},
      {"null", true, type_id::Boolean, "not a boolean: null"},
      {"\"abc\"", true, type_id::Int16, "not an integer: abc"},
      {"\"abc\"", true, type_id::Double, "not a number: abc"},
      {"1", true, type_id::Guid, "cannot coerce JSON to OPC UA built-in type id 14"},
      {"{}", false, 0, "cannot infer OPC UA type from JSON {}"},
      {"[1, 300]", true, type_id::Byte, "value 300 out of range for Byte"},
  };
  for (const auto& [json, known, type, message] : cases) {
    auto v = json_to_variant(JsonValue::parse(json), known, type);
    ASSERT_FALSE(v.has_value()) << json;
    EXPECT_EQ(v.error().display(), message);
  }
}

}  // namespace
}  // namespace korvidane::io::opcua
