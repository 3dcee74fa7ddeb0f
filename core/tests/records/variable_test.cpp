/*
 * Checks reading VariableDef records from JSON, writing them back, and looking up a Variable's
 * parameters. Documents in the rejection table go through read_both, which reads straight from
 * text and also from a parsed value, and both paths must fail with the same message. The paths
 * part only over repeated record keys, which the text path refuses and a parsed value no longer
 * shows.
 */
#include "core/variable.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace korvidane::core {
namespace {

// Reads the same text both ways: from text, and from a value parsed beforehand.
struct BothWays {
  JsonResult<VariableDef> from_text;
  JsonResult<VariableDef> from_value;
};
BothWays read_both(const std::string& text) {
  // The text must at least be valid JSON, so that a failure below comes from the record's rules
  // and not from the parser.
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return {variable_def_from_text(text), variable_def_from_json(*parsed)};
}

TEST(VariableDef, MinimalFormsTakeDefaultsAndWriteAllKeys) {
  // Three spellings of one record: an object, an array by position, and an object with its keys
  // shuffled and an unknown one added.
  for (const char* text : {R"({"name":"a","typeName":"u16","sizeInBits":16})", R"(["a","u16",16])",
                           R"({"sizeInBits":16,"extra":[1,2,3],"typeName":"u16","name":"a"})"}) {
    auto r = variable_def_from_text(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(*r, (VariableDef{"a", "u16", 16, false, "", {}})) << text;
    // Writing gives the object form with all six keys in a fixed order, whichever form was read.
    EXPECT_EQ(write_compact(to_ordered_json(*r)),
              R"({"name":"a","typeName":"u16","sizeInBits":16,"write":false,"comment":"","parameters":{}})");
  }
  // Parameters live in a map ordered by key bytes, so b, a, aa is written as a, aa, b.
  auto full = variable_def_from_text(R"(["n","f32",32,true,"c",{"b":"2","a":"1","aa":"3"}])");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->write);
  EXPECT_EQ(full->comment, "c");
  EXPECT_EQ(
      write_compact(to_ordered_json(*full)),
      R"({"name":"n","typeName":"f32","sizeInBits":32,"write":true,"comment":"c","parameters":{"a":"1","aa":"3","b":"2"}})");
}

TEST(VariableDef, RejectedDocuments) {
  struct Case {
    const char* text;
    JsonErrorKind kind;
    const char* message;  // exact text, when given
  };
  // The length message names all six elements although three are enough. When several fields are
  // missing, the first in field order is reported: with only typeName given, that is name, not
  // sizeInBits. 4294967296 is 2^32, one past the 32-bit range. 16.0 and 1e1 are whole numbers but
  // not written as integers, so they fail on type.
  const Case cases[] = {
      {R"(["a","u16"])", JsonErrorKind::InvalidLength, "invalid length 2, expected struct VariableDef with 6 elements"},
      {R"([])", JsonErrorKind::InvalidLength, "invalid length 0, expected struct VariableDef with 6 elements"},
      {R"(["a","u16",16,false,"",{},1])", JsonErrorKind::InvalidLength, nullptr},
      {R"("a")", JsonErrorKind::InvalidType, "invalid type: string \"a\", expected struct VariableDef"},
      {R"(null)", JsonErrorKind::InvalidType, nullptr},
      {R"({"typeName":"u16"})", JsonErrorKind::MissingField, "missing field `name`"},
      {R"({"name":"a","sizeInBits":1})", JsonErrorKind::MissingField, "missing field `typeName`"},
      {R"({"name":"a","typeName":"x"})", JsonErrorKind::MissingField, "missing field `sizeInBits`"},
      {R"({"name":"a","typeName":"x","sizeInBits":-1})", JsonErrorKind::InvalidValue, nullptr},
      {R"({"name":"a","typeName":"x","sizeInBits":4294967296})", JsonErrorKind::InvalidValue, nullptr},
      {R"({"name":"a","typeName":"x","sizeInBits":1.5})", JsonErrorKind::InvalidType, nullptr},
      {R"({"name":"a","typeName":"x","sizeInBits":16.0})", JsonErrorKind::InvalidType, nullptr},
      {R"({"name":"a","typeName":"x","sizeInBits":1e1})", JsonErrorKind::InvalidType, nullptr},
      {R"({"name":"a","typeName":"x","sizeInBits":1,"write":null})", JsonErrorKind::InvalidType, nullptr},
      {R"({"name":"a","typeName":"x","sizeInBits":1,"write":1})", JsonErrorKind::InvalidType, nullptr},
      {R"({"name":"a","typeName":"x","sizeInBits":1,"comment":null})", JsonErrorKind::InvalidType, nullptr},
      {R"({"name":null,"typeName":"x","sizeInBits":1})", JsonErrorKind::InvalidType, nullptr},
      {R"({"name":"a","typeName":"x","sizeInBits":1,"parameters":null})", JsonErrorKind::InvalidType, nullptr},
      {R"({"name":"a","typeName":"x","sizeInBits":1,"parameters":{"k":5}})", JsonErrorKind::InvalidType, nullptr},
  };
  for (const auto& c : cases) {
    auto [from_text, from_value] = read_both(c.text);
    // ASSERT rather than EXPECT, because error() is used below and needs a result that failed.
    ASSERT_FALSE(from_text) << c.text;
    ASSERT_FALSE(from_value) << c.text;
    EXPECT_EQ(from_text.error().kind, c.kind) << c.text << ": " << from_text.error().message;
    // Ties the parsed-value path to the text path, so the exact messages in the table cover both.
    EXPECT_EQ(from_value.error().message, from_text.error().message) << c.text;
    if (c.message) {
      EXPECT_EQ(from_text.error().message, c.message);
    }
  }
}

TEST(VariableDef, SizeBoundsAccepted) {
  // Both ends of the unsigned 32-bit range are accepted; a size of zero is not refused here.
  for (const char* text : {R"(["a","x",0])", R"(["a","x",4294967295])"})
    EXPECT_TRUE(variable_def_from_text(text)) << text;
}

TEST(VariableDef, RepeatedKeys) {
  // A key of the record given twice fails from text, even with equal values; the
  // parsed value keeps the last one.
  const std::string text = R"({"name":"a","typeName":"x","sizeInBits":1,"name":"b"})";
  auto [from_text, from_value] = read_both(text);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().message, "duplicate field `name`");
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->name, "b");
  EXPECT_FALSE(variable_def_from_text(R"({"name":"a","name":"a","typeName":"x","sizeInBits":1})"));

  // Unknown keys and keys inside parameters may repeat: the later parameter wins.
  auto params = variable_def_from_text(
      R"({"name":"a","typeName":"x","sizeInBits":1,"zz":1,"zz":2,"parameters":{"k":"1","k":"2"}})");
  ASSERT_TRUE(params) << params.error().message;
  EXPECT_EQ(params->parameters.size(), 1u);
  EXPECT_EQ(params->parameters.at("k"), "2");
}

TEST(VariableDef, ListFailsWhole) {
  // Only the middle item is bad; the good ones on either side must not come back as a partial
  // list.
  const char* text = R"([{"name":"a","typeName":"x","sizeInBits":1},{"name":"b","sizeInBits":1},["c","x",1]])";
  auto r = variable_defs_from_text(text);
  ASSERT_FALSE(r);
  // The message is the item's own, with no index added.
  EXPECT_EQ(r.error().message, "missing field `typeName`");

  // A list may mix array and object items, and it keeps document order: c stays before a.
  auto ok = variable_defs_from_text(R"([["c","x",1],{"name":"a","typeName":"y","sizeInBits":2}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].name, "c");
  EXPECT_EQ((*ok)[1].name, "a");
  // An empty list stays on one line even in the pretty form.
  EXPECT_EQ(write_pretty(to_ordered_json(std::vector<VariableDef>{})), "[]");
  // A repeated key deep inside a list is still refused from text.
  EXPECT_FALSE(variable_defs_from_text(R"([["c","x",1],{"name":"a","typeName":"y","typeName":"y","sizeInBits":2}])"));
}

TEST(Variable, ParamIsExactLookup) {
  VariableDef def{"v", "u16", 16, false, "", {{"ModbusArea", "HoldingRegister"}, {"a", ""}}};
  Variable var = Variable::from_def(def);
  EXPECT_EQ(var.param("ModbusArea"), "HoldingRegister");
  // A parameter with an empty value is still found, which differs from the missing result of the
  // lookups below.
  EXPECT_EQ(var.param("a"), "");
  // Another case, a trailing space and a mere prefix of the key must all miss.
  EXPECT_FALSE(var.param("modbusarea"));
  EXPECT_FALSE(var.param("ModbusArea "));
  EXPECT_FALSE(var.param("Modbus"));
}

}  // namespace
}  // namespace korvidane::core
