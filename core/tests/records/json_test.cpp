/*
 * Pins down the JSON layer by exact results: the bytes written for numbers, strings and
 * containers, the texts the parser accepts or refuses, and what the typed field readers make of a
 * parsed value. Parsed values are JsonValue, whose objects are written with sorted keys, while
 * OrderedJson keeps insertion order; to_sorted and to_ordered go between them. Many checks loop
 * over a table and stream the input text into the failure message, which identifies the failing
 * row. The last test sends pretty output through a Python process and compares what comes back
 * with the compact writer.
 */
#include "core/json.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/peer_support.hpp"

namespace korvidane::core {
namespace {

// The rows bracket the change to exponent form: 1e15 is still written out with a ".0" suffix but
// 1e16 is not, and 0.00001 stays positional while 0.000001 becomes 1e-6. The suffix matters
// because the parser reads 5.0 as a float and 5 as an integer. JSON has no spelling for infinity
// or NaN, so those become null.
TEST(FloatText, ShortestRoundTripWithWholeNumberSuffix) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {5.0, "5.0"},
      {-5.0, "-5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {100.0, "100.0"},
      {1.4142135623730951, "1.4142135623730951"},
      {4.571428571428571, "4.571428571428571"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value), c.text) << c.text;
    // The null rows are left out because strtod finds no number in that text and returns 0. For
    // -0.0 the text comparison above is what checks the sign, since 0.0 == -0.0 holds for doubles.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(float_text(c.value).c_str(), nullptr), c.value) << c.text;
    }
  }
}

TEST(JsonWriter, CompactAndPrettyForms) {
  // "b" goes in before "a" so that the expected text shows insertion order; a sorting writer would
  // swap them.
  OrderedJson v = OrderedJson::object();
  v["b"] = 1;
  // Number kinds survive side by side: the double 1.0 is written as 1.0, the integer -2 gets no
  // suffix.
  v["a"] = OrderedJson::array({1.0, -2, nullptr, true});
  v["empty"] = OrderedJson::object();
  v["list"] = OrderedJson::array();
  v["nested"] = OrderedJson::object({{"x", "y"}});
  EXPECT_EQ(write_compact(v), R"({"b":1,"a":[1.0,-2,null,true],"empty":{},"list":[],"nested":{"x":"y"}})");
  // Each level indents by two spaces, but empty containers stay on one line as {} and [], with no
  // line break inside.
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    1.0,\n"
            "    -2,\n"
            "    null,\n"
            "    true\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"list\": [],\n"
            "  \"nested\": {\n"
            "    \"x\": \"y\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(OrderedJson::object()), "{}");
  EXPECT_EQ(write_pretty(OrderedJson("x")), "\"x\"");
}

TEST(JsonWriter, SortedObjectsAndIntegerKinds) {
  // The two long numbers are the largest unsigned and the smallest signed 64-bit integers. Holding
  // them as doubles would change the written text, so they show that integers keep their own kind
  // from reading to writing.
  auto parsed = parse_json(R"({"port":502,"hostname":"plc","big":18446744073709551615,"neg":-9223372036854775808})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(write_compact(*parsed),
            R"({"big":18446744073709551615,"hostname":"plc","neg":-9223372036854775808,"port":502})");
  // Conversions keep number kinds and sort / keep keys.
  EXPECT_EQ(write_compact(to_ordered(*parsed)), write_compact(*parsed));
  EXPECT_EQ(to_sorted(to_ordered(*parsed)), *parsed);
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  // A hex escape in a C++ literal runs on for as long as hex digits follow, so the spaces after
  // \x7f and \xA9 also end those escapes.
  const char raw[] = "a\"b\\c\b\t\n\f\r\x01\x1f\x7f \xC3\xA9 \xE2\x82\xAC";
  // The length is passed explicitly, minus one for the terminating NUL that sizeof counts.
  append_json_string(out, std::string_view(raw, sizeof raw - 1));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xC3\xA9 \xE2\x82\xAC\"");
  OrderedJson v = OrderedJson::object({{"t", "line\nquote\""}});
  EXPECT_EQ(write_compact(v), R"({"t":"line\nquote\""})");
  EXPECT_EQ(write_pretty(v), "{\n  \"t\": \"line\\nquote\\\"\"\n}");
}

TEST(JsonReader, NumberKindsAndText) {
  auto v = parse_json(R"([1, -1, 1.0, 1e1, 18446744073709551616, 18446744073709551615])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  // is_number_integer also holds for unsigned values, so the second condition is what shows that
  // -1 is stored as signed.
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_float());  // beyond u64
  EXPECT_TRUE((*v)[5].is_number_unsigned());
  // Identity separates integers from floats but not signed from unsigned: 1 and 1.0 differ, 1 and
  // 1u match. The next two checks show that the same rule reaches into nested arrays and objects.
  EXPECT_FALSE(json_identical(JsonValue(1), JsonValue(1.0)));
  EXPECT_TRUE(json_identical(JsonValue(1), JsonValue(1u)));
  EXPECT_FALSE(json_identical(*parse_json(R"({"a":[1]})"), *parse_json(R"({"a":[1.0]})")));
  EXPECT_TRUE(json_identical(*parse_json(R"({"a":[1.5,"x"]})"), *parse_json(R"({"a":[1.5,"x"]})")));

  struct Bad {
    const char* text;
    JsonErrorKind kind;
  };
  // TrailingCharacters means that a complete value was read and something other than whitespace
  // followed it; the other failures here are Syntax. 1e400 is well formed but too large for a
  // double, and it is refused rather than turned into infinity.
  const Bad bad[] = {
      {"", JsonErrorKind::Syntax},
      {"{", JsonErrorKind::Syntax},
      {"{\"a\":1,}", JsonErrorKind::Syntax},
      {"1 2", JsonErrorKind::TrailingCharacters},
      {"{} x", JsonErrorKind::TrailingCharacters},
      {"1e400", JsonErrorKind::Syntax},
  };
  for (const auto& b : bad) {
    auto r = parse_json(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().kind, b.kind) << b.text << ": " << r.error().message;
  }
  EXPECT_TRUE(parse_json("  \n{}\t "));

  // Nesting is bounded so that writing or comparing a value can never exhaust the stack.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is already refused: kMaxJsonDepth - 1 brackets parse and one more does not.
  // Objects count as levels too, so in the last check the outer object plus kMaxJsonDepth - 1
  // arrays reach the limit and fail.
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth - 1)));
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_json(nested(100000)));
  EXPECT_FALSE(parse_json("{\"a\":" + nested(kMaxJsonDepth - 1) + "}"));
}

TEST(JsonReader, DocumentRemembersRepeatedKeysPerObject) {
  auto doc = parse_json_document(R"({"a":1,"list":[{"k":1},{"k":2,"k":3}],"a":2,"o":{"x":1,"x":2}})");
  ASSERT_TRUE(doc);
  const JsonValue& v = doc->value;
  EXPECT_EQ(v["a"], 2);  // last occurrence wins
  EXPECT_EQ(v["list"][1]["k"], 3);
  // The value keeps only the winning member, so repeats are looked up through the context, object
  // by object. Only the second element of "list" repeats "k"; the first must report nothing
  // although it has the same key.
  ReadContext ctx = doc->context();
  ASSERT_EQ(ctx.duplicates_of(v).size(), 1u);
  EXPECT_EQ(ctx.duplicates_of(v)[0], "a");
  EXPECT_TRUE(ctx.duplicates_of(v["list"][0]).empty());
  ASSERT_EQ(ctx.duplicates_of(v["list"][1]).size(), 1u);
  EXPECT_EQ(ctx.duplicates_of(v["list"][1])[0], "k");
  EXPECT_EQ(ctx.duplicates_of(v["o"]).size(), 1u);
  // A default-made context holds no record of repeats, so it reports none even for an object that
  // had them.
  EXPECT_TRUE(ReadContext{}.duplicates_of(v).empty());

  // Repeats inside a value that a later repeat replaced are dropped with it.
  for (const char* text : {R"({"a":{"b":{"x":1,"x":2}},"a":[]})", R"({"a":{"b":{"x":1,"x":2}},"a":{"c":1}})",
                           R"({"a":[{"x":1,"x":2}],"a":{"0":{}}})", R"({"a":{"x":1,"x":2},"a":5})",
                           R"({"a":{"x":1,"x":2},"a":{"x":3}})"}) {
    // The third text is the subtle one: it replaces an array whose element 0 had a repeat with an
    // object that has a member "0". The record of the old element must not end up attached to the
    // new member.
    auto replaced = parse_json_document(text);
    ASSERT_TRUE(replaced) << text;
    // Only the top-level repeat of "a" is left.
    ASSERT_EQ(replaced->duplicates.size(), 1u) << text;
    // A null key stands for the root object, and the mapped vector lists the names repeated in it.
    EXPECT_EQ(replaced->duplicates.begin()->first, nullptr) << text;
    EXPECT_EQ(replaced->duplicates.begin()->second, std::vector<std::string>{"a"}) << text;
  }
}

TEST(JsonFieldReaders, UnsignedBounds) {
  struct Case {
    const char* text;
    bool ok32;
    bool ok64;
    JsonErrorKind kind;  // when rejected
  };
  // An integer outside the range is InvalidValue; anything the parser did not store as an integer
  // is InvalidType. So 16.0 and 1e1 are refused although they are whole, and 18446744073709551616
  // is a type error rather than a range error because the parser has already made it a float.
  const Case cases[] = {
      {"0", true, true, {}},
      {"4294967295", true, true, {}},
      {"4294967296", false, true, JsonErrorKind::InvalidValue},
      {"18446744073709551615", false, true, JsonErrorKind::InvalidValue},
      {"-1", false, false, JsonErrorKind::InvalidValue},
      {"1.5", false, false, JsonErrorKind::InvalidType},
      {"16.0", false, false, JsonErrorKind::InvalidType},
      {"1e1", false, false, JsonErrorKind::InvalidType},
      {"18446744073709551616", false, false, JsonErrorKind::InvalidType},
      {"\"16\"", false, false, JsonErrorKind::InvalidType},
      {"null", false, false, JsonErrorKind::InvalidType},
      {"true", false, false, JsonErrorKind::InvalidType},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r32 = read_u32(*v);
    auto r64 = read_u64(*v);
    EXPECT_EQ(r32.has_value(), c.ok32) << c.text;
    EXPECT_EQ(r64.has_value(), c.ok64) << c.text;
    if (!c.ok64) {
      EXPECT_EQ(r64.error().kind, c.kind) << c.text;
    }
  }
  // Integers built in code are signed; non-negative ones are still accepted.
  EXPECT_EQ(read_u32(JsonValue(7)).value(), 7u);
  EXPECT_FALSE(read_u32(JsonValue(-7)));
  EXPECT_EQ(read_u64(*parse_json("-1")).error().message, "invalid value: integer `-1`, expected u64");
}

TEST(JsonFieldReaders, EnumByNameOrSingleKeyObject) {
  constexpr std::array<std::string_view, 2> names{"Alpha", "Beta"};
  struct Case {
    const char* text;
    int index;  // -1: rejected
    JsonErrorKind kind;
  };
  // A name matches with its exact case, either as a plain string or as the single key of an object
  // whose value is null. An object with no key or two keys is InvalidValue, whereas {"Alpha":1}
  // has a known name but a non-null value and so is InvalidType.
  const Case cases[] = {
      {R"("Beta")", 1, {}},
      {R"({"Alpha":null})", 0, {}},
      {R"("beta")", -1, JsonErrorKind::UnknownVariant},
      {R"({"Gamma":null})", -1, JsonErrorKind::UnknownVariant},
      {R"({"Alpha":1})", -1, JsonErrorKind::InvalidType},
      {R"({})", -1, JsonErrorKind::InvalidValue},
      {R"({"Alpha":null,"Beta":null})", -1, JsonErrorKind::InvalidValue},
      {"1", -1, JsonErrorKind::InvalidType},
      {"null", -1, JsonErrorKind::InvalidType},
      {R"(["Alpha"])", -1, JsonErrorKind::InvalidType},
  };
  for (const auto& c : cases) {
    auto r = read_enum_name(*parse_json(c.text), names, "enum Test");
    if (c.index >= 0) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      // The result is the position in names, so reordering that array changes what callers get.
      EXPECT_EQ(*r, static_cast<std::size_t>(c.index));
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message;
    }
  }
  EXPECT_EQ(read_enum_name(JsonValue("x"), names, "enum Test").error().message,
            "unknown variant `x`, expected one of `Alpha`, `Beta`");
}

// Our pretty output, read back by Python's json module and dumped compactly by it,
// gives the same document and the same bytes as our compact writer.
TEST(JsonWriter, PrettyOutputReadsBackWithPython) {
  const char* python = "/usr/bin/python3";
  KV_REQUIRE_PEER(std::filesystem::exists(python), "/usr/bin/python3 is not installed: run scripts/setup");
  OrderedJson v = OrderedJson::object();
  v["zeta"] = "last key first";
  v["text"] = "tab\tnew\nline \"q\" \\ \x01 caf\xC3\xA9";
  // The smallest 64-bit integer is built by subtraction because 9223372036854775808 does not fit
  // in a long long literal before the minus sign is applied.
  v["ints"] = OrderedJson::array({0, -1, 4294967295ULL, 18446744073709551615ULL, -9223372036854775807LL - 1});
  // These floats are ones that Python and float_text spell alike. A value such as 0.00001 would
  // break the byte comparison, since Python writes it as 1e-05.
  v["floats"] = OrderedJson::array({5.0, -0.5, 0.1, 1.4142135623730951, 0.0001});
  v["empty"] = OrderedJson::object({{"o", OrderedJson::object()}, {"a", OrderedJson::array()}});
  v["deep"] = OrderedJson::array({OrderedJson::array({OrderedJson::object({{"k", nullptr}, {"b", false}})})});

  const korvidane::testing::peers::TempDir dir;  // of this run alone: a second run may be at the same step
  const std::string in = dir.path + "/kv_records_pretty.json";
  const std::string out = dir.path + "/kv_records_python.json";
  {
    // The inner scope closes the stream, which flushes the file before Python opens it.
    std::ofstream f(in, std::ios::binary);
    f << write_pretty(v);
  }
  // json.dumps puts spaces after separators and escapes non-ASCII text by default; both are turned
  // off here to match the compact writer's bytes.
  const std::string cmd = std::string(python) +
                          " -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
                          "open(sys.argv[2],\"w\",encoding=\"utf-8\").write(json.dumps(d,separators=(\",\",\":\"),"
                          "ensure_ascii=False))' " +
                          in + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  std::string python_text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(python_text, write_compact(v));
  auto reread = parse_json(python_text);
  ASSERT_TRUE(reread);
  // Parsing yields sorted keys, so the ordered original has to be converted before the two can be
  // compared.
  EXPECT_EQ(*reread, to_sorted(v));
}

}  // namespace
}  // namespace korvidane::core
