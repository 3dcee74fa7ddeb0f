/*
 * Pins down the text rules that both ends of the protocol share: how a line is classified, how
 * lines are cut from a byte stream, and how values turn into text and back. The tests are tables
 * of input and expected result run through the pure functions, with no link involved. Reading and
 * writing values are tested apart because they are not mirror images of each other.
 */
#include <gtest/gtest.h>

#include "io/rededide/line.hpp"
#include "io/rededide/server.hpp"

namespace korvidane::io::rededide {
namespace {

using core::JsonValue;
using T = EReDedideType;

// Keywords must match exactly, so a space before LIST or after IO::END makes the line invalid.
// Names are trimmed but values are not, type names ignore case, and an unknown type such as BYTES
// becomes a string. An empty type field marks a value line, and only the first '=' splits, so
// "a=b" survives as a value.
TEST(ReDedideLine, Grammar) {
  const std::vector<std::pair<std::string_view, ReDedideLine>> cases = {
      {"LIST", ListLine{}},
      {"IO::END", EndLine{}},
      {"IO::END ", InvalidLine{}},
      {" LIST", InvalidLine{}},
      {"IO::OUT:real:Speed=12.5", Declaration{T::Float, true, "Speed", "12.5"}},
      {"IO::in:BOOL: Lamp =1", Declaration{T::Bool, false, "Lamp", "1"}},
      {"IO::IN:BYTES:Raw=ab", Declaration{T::String, false, "Raw", "ab"}},
      {"IO::IN:INT:Count= 5 \r\n", Declaration{T::Int, false, "Count", " 5 "}},
      {"IO::OUT::Speed=13", ValueLine{true, "Speed", "13"}},
      {"IO::out::Speed=a=b", ValueLine{true, "Speed", "a=b"}},
      {"Speed=13", ValueLine{std::nullopt, "Speed", "13"}},
      {"=13", InvalidLine{}},
      {"IO::IN:BOOL", InvalidLine{}},
      {"IO::IN", InvalidLine{}},
      {"IO::IN:INT: =1", InvalidLine{}},
      {"hello", InvalidLine{}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_line(text), expected) << text;
}

TEST(ReDedideLine, LinesFromTheStream) {
  // A lone '\r' ends a line too, so "C\r\r\n" gives "C" and then an empty line. The byte 0xFF is
  // not valid UTF-8 and comes out as the three-byte replacement character.
  const std::string text = "A=1\r\nB=2\nC\r\r\nD\xFF\nE=3";
  Bytes buffer(text.begin(), text.end());
  std::vector<std::string> lines;
  while (auto line = take_line(buffer)) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"A=1", "B=2", "C", "", "D\xEF\xBF\xBD"}));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "E=3") << "a line without its end stays";

  Bytes endless(kMaxLine + 1, 'x');
  EXPECT_FALSE(take_line(endless));
  EXPECT_TRUE(endless.empty()) << "a line past the bound is dropped";
}

TEST(ReDedideLine, ValuesFromText) {
  struct Case {
    T type;
    std::string_view text;
    JsonValue value;
  };
  // For a bool only empty text, "0" and "false" are false, so "no" reads as true. Integers drop
  // the fraction and saturate at the 64-bit limit; a number that cannot be parsed or is not finite
  // becomes null.
  const std::vector<Case> cases = {
      {T::Bool, " False ", false},  {T::Bool, "", false},     {T::Bool, "0", false},      {T::Bool, "no", true},
      {T::Int, "12.9", 12},         {T::Int, "-7", -7},       {T::Int, "+7", 7},          {T::Int, "abc", nullptr},
      {T::Int, "1e300", INT64_MAX}, {T::Float, "21.5", 21.5}, {T::Float, "inf", nullptr}, {T::Float, "x", nullptr},
      {T::String, " a ", " a "},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_value(c.type, c.text), c.value) << c.text;
}

TEST(ReDedideLine, ValuesAsText) {
  struct Case {
    T type;
    JsonValue value;
    std::string_view text;
  };
  // Towards the device a value that does not convert becomes "0" instead of an error, and a bool
  // given as text is "1" for "true" but "0" for "yes".
  const std::vector<Case> cases = {
      {T::Float, 5.0, "5"},
      {T::Float, 0.1, "0.1"},
      {T::Float, -2.5, "-2.5"},
      // An integral value keeps all its digits instead of saturating at the 64-bit limit.
      {T::Float, 1e20, "100000000000000000000"},
      {T::Float, "x", "0"},
      {T::Float, true, "1"},
      {T::Bool, "yes", "0"},
      {T::Bool, " TRUE ", "1"},
      {T::Bool, 2, "1"},
      {T::Int, -3.9, "-3"},
      {T::Int, " 42 ", "42"},
      {T::Int, 1e300, "9223372036854775807"},
      {T::Int, JsonValue::array(), "0"},
      {T::String, nullptr, ""},
      {T::String, "a b", "a b"},
      {T::String, JsonValue{{"k", 1}}, "{\"k\":1}"},
  };
  for (const auto& c : cases) {
    auto text = format_value(c.type, c.value);
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
  }
  const auto big = format_value(T::Float, 1e300);
  ASSERT_TRUE(big);
  // 1e300 is written out in full: a leading 1 and 300 more digits, with no exponent.
  EXPECT_EQ(big->size(), 301u);
  EXPECT_EQ(big->substr(0, 3), "100");
  // A text with a line break would end the line and start another (a write, or LIST).
  for (const auto* bad : {"1\r\nLamp=1", "x\nLIST", "a\rb"}) EXPECT_FALSE(format_value(T::String, bad)) << bad;
}

// The device has four point types, so byte order and width are dropped: both integer variants map
// to Int, the fixed-point Q15 to Float and a text encoding to String.
TEST(ReDedideLine, PointTypes) {
  EXPECT_EQ(point_type("UInt16 BigEndian"), T::Int);
  EXPECT_EQ(point_type("Int32 LittleEndian"), T::Int);
  EXPECT_EQ(point_type("bool"), T::Bool);
  EXPECT_EQ(point_type("Double LittleEndian"), T::Float);
  EXPECT_EQ(point_type("Q15"), T::Float);
  EXPECT_EQ(point_type("UTF-8"), T::String);
}

}  // namespace
}  // namespace korvidane::io::rededide
