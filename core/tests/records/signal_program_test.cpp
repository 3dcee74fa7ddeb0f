/*
 * Checks how a signal program is read from JSON text and written back: the accepted forms, the
 * defaults of missing fields, the error kind and message of a refusal, and that written text reads
 * back equal. Most inputs are small fragments that with_channel wraps into a whole document and
 * program() reads. The case tables use EXPECT inside their loops, so one failing row does not hide
 * the rows after it.
 */
#include "core/signal_program.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace korvidane::core {
namespace {

// Unwraps the reader's two layers. A read error is passed on unchanged, while a document that
// reads as no program is recorded as a test failure and replaced by a default one, so callers can
// go straight to the fields.
JsonResult<SignalProgram> program(const std::string& text) {
  auto r = signal_program_from_text(text);
  if (!r) return std::unexpected(r.error());
  EXPECT_TRUE(r->has_value()) << text;
  return r->value_or(SignalProgram{});
}

// A program holding one channel with the given segment and output texts.
std::string with_channel(const std::string& segment, const std::string& output = R"({"type":"float"})") {
  // Both texts are pasted in as they are: an empty segment text gives an empty list, and `output`
  // must be a complete JSON value.
  return R"({"channels":[{"variable":"v","output":)" + output + R"(,"segments":[)" + segment + "]}]}";
}

TEST(SignalProgram, NullAndEmptyForms) {
  // Read directly, because program() would count the absent program as a failure.
  auto none = signal_program_from_text("null");
  ASSERT_TRUE(none);
  // The star removes only the result layer, so this tests the optional inside it.
  EXPECT_FALSE(*none);

  auto empty = program("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SignalProgram{});
  EXPECT_TRUE(empty->enabled);
  // Defaults are written out, not left out, and the key order is part of the expected text.
  EXPECT_EQ(write_compact(to_ordered_json(*empty)),
            R"({"enabled":true,"startDelay":0.0,"length":0.0,"loop":false,"channels":[]})");
  EXPECT_EQ(write_compact(to_ordered_json(std::optional<SignalProgram>{})), "null");

  auto p = program(R"({"channels":[{}]})");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->channels.size(), 1u);
  const Channel& ch = p->channels[0];
  EXPECT_EQ(ch.variable, "");
  EXPECT_EQ(ch.output, Output::make_float());
  EXPECT_TRUE(ch.enabled);
  EXPECT_TRUE(ch.segments.empty());
  EXPECT_EQ(write_compact(to_ordered_json(ch)),
            R"({"variable":"","output":{"type":"float"},"enabled":true,"segments":[]})");
}

TEST(SignalProgram, SegmentDefaultsAndArrayForm) {
  auto p = program(with_channel("{}"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->channels[0].segments.at(0), Segment{});
  EXPECT_EQ(write_compact(to_ordered_json(Segment{})),
            R"({"start":0.0,"length":1.0,"wave":"sine","period":1.0,"amplitude":1.0,"offset":0.0,)"
            R"("phase":0.0,"duty":0.5,"seed":0,"points":[]})");

  // Elements fill fields by position: start 0, length 2, wave square. The seven fields not given
  // keep their defaults.
  auto arr = program(with_channel(R"([0, 2, "square"])"));
  ASSERT_TRUE(arr) << arr.error().message;
  Segment expected;
  expected.length = 2.0;
  expected.wave = WaveKind::Square;
  EXPECT_EQ(arr->channels[0].segments.at(0), expected);

  // Arrays may be short but not long: a segment has ten fields, so ten elements pass and an
  // eleventh is refused.
  EXPECT_FALSE(program(with_channel(R"([0,1,"sine",1,1,0,0,0.5,0,[],1])")));  // 11 elements
  EXPECT_TRUE(program(with_channel(R"([0,1,"sine",1,1,0,0,0.5,0,[]])")));
  EXPECT_FALSE(program(R"([true,0,0,false,[],1])"));                   // 6 elements for a program
  EXPECT_FALSE(program(R"({"channels":[["v","float",true,[],1]]})"));  // 5 for a channel
}

TEST(SignalProgram, FieldCases) {
  struct Case {
    std::string text;
    bool ok;
    // Rows that succeed leave this as {}, and the loop ignores it for them.
    JsonErrorKind kind;  // when rejected
  };
  // A negative seed is InvalidValue, but a fraction is InvalidType. A wave may be a bare name or a
  // one-key object holding null. Each point needs exactly two numbers. Repeating a known key such
  // as start is refused, while repeating the unknown key comment is not.
  const Case cases[] = {
      {with_channel(R"({"wave":"Sine"})"), false, JsonErrorKind::UnknownVariant},
      {with_channel(R"({"wave":{"sine":null}})"), true, {}},
      {with_channel(R"({"wave":"arbitrary"})"), true, {}},
      {with_channel(R"({"seed":18446744073709551615})"), true, {}},
      {with_channel(R"({"seed":-1})"), false, JsonErrorKind::InvalidValue},
      {with_channel(R"({"seed":1.5})"), false, JsonErrorKind::InvalidType},
      {with_channel(R"({"start":5})"), true, {}},
      {with_channel(R"({"start":"5"})"), false, JsonErrorKind::InvalidType},
      {with_channel(R"({"start":null})"), false, JsonErrorKind::InvalidType},
      {with_channel(R"({"points":[[0,0],[0.5,1],[1,0]]})"), true, {}},
      {with_channel(R"({"points":[[0,1,2]]})"), false, JsonErrorKind::InvalidLength},
      {with_channel(R"({"points":[[0]]})"), false, JsonErrorKind::InvalidLength},
      {with_channel(R"({"points":null})"), false, JsonErrorKind::InvalidType},
      {with_channel(R"({"start":1,"start":2})"), false, JsonErrorKind::DuplicateField},
      {with_channel(R"({"comment":"x","comment":"y"})"), true, {}},
      {R"({"channels":null})", false, JsonErrorKind::InvalidType},
      {R"({"enabled":1})", false, JsonErrorKind::InvalidType},
      {R"("program")", false, JsonErrorKind::InvalidType},
      {R"({"channels":[{"segments":null}]})", false, JsonErrorKind::InvalidType},
      {R"({"channels":[{"variable":5}]})", false, JsonErrorKind::InvalidType},
  };
  for (const auto& c : cases) {
    auto r = program(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : ": " + r.error().message);
    // error() may only be used on a result without a value, so a row that wrongly succeeds stops
    // at the check above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message;
    }
  }
  // The seed is 2^64 - 1, which a double cannot hold exactly, so this would fail if the number
  // passed through one. The integer 5 must arrive as the double 5.0.
  auto start = program(with_channel(R"({"start":5,"seed":18446744073709551615})"));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->channels[0].segments[0].start, 5.0);
  EXPECT_EQ(start->channels[0].segments[0].seed, 18446744073709551615ULL);
  EXPECT_EQ(program(with_channel(R"({"wave":"Sine"})")).error().message,
            "unknown variant `Sine`, expected one of `sine`, `square`, `triangle`, `sawtooth`, `pulse`, "
            "`constant`, `noise`, `gaussian`, `step`, `arbitrary`");
  EXPECT_EQ(program(R"("x")").error().message, "invalid type: string \"x\", expected struct SignalProgram");
}

TEST(SignalProgram, OutputForms) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only for accepted rows; rejected rows leave it as {}.
    Output expected;
    const char* message;  // when rejected, exact text if given
  };
  // Key order does not matter, so threshold may come before type. A threshold on an integer output
  // is tolerated and the result still equals make_integer(). An output left out of a channel
  // defaults to float, but one given as {} must name its type. In array form the type comes first
  // and the threshold may be missing.
  const Case cases[] = {
      {R"({"type":"bool"})", true, Output::make_bool(0.0), nullptr},
      {R"({"threshold":0.5,"type":"bool"})", true, Output::make_bool(0.5), nullptr},
      {R"({"type":"integer","threshold":3})", true, Output::make_integer(), nullptr},
      {R"({"type":"float","other":[1]})", true, Output::make_float(), nullptr},
      {R"(["bool",2])", true, Output::make_bool(2.0), nullptr},
      {R"(["bool"])", true, Output::make_bool(0.0), nullptr},
      {R"(["integer"])", true, Output::make_integer(), nullptr},
      {R"({})", false, {}, "missing field `type`"},
      {R"({"type":"Bool"})", false, {}, "unknown variant `Bool`, expected one of `float`, `integer`, `bool`"},
      {R"({"type":1})", false, {}, nullptr},
      {R"({"type":"bool","threshold":"1"})", false, {}, nullptr},
      {R"({"type":"bool","threshold":1,"threshold":2})", false, {}, "duplicate field `threshold`"},
      {R"({"type":"bool","type":"bool"})", false, {}, "duplicate field `type`"},
      {R"(["bool",1,2])", false, {}, nullptr},
      {R"([])", false, {}, nullptr},
      {R"("float")", false, {}, "invalid type: string \"float\", expected internally tagged enum Output"},
      {R"(null)", false, {}, nullptr},
  };
  for (const auto& c : cases) {
    // With no segments in the document, the output text is the only part that varies between rows.
    auto r = program(with_channel("", c.text));
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : ": " + r.error().message);
    if (c.ok && r) {
      EXPECT_EQ(r->channels[0].output, c.expected) << c.text;
    }
    if (!c.ok && c.message && !r) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // Only the bool form writes a threshold.
  EXPECT_EQ(write_compact(to_ordered_json(Output::make_bool(0.5))), R"({"type":"bool","threshold":0.5})");
  EXPECT_EQ(write_compact(to_ordered_json(Output::make_integer())), R"({"type":"integer"})");
}

TEST(SignalProgram, WrittenProgramReadsBackEqualAndDropsUnknownKeys) {
  // Every known field of the program, the channel and the first segment differs from its default,
  // so a field lost in writing would come back changed and break the equality below. Unknown keys
  // sit at two levels, comment in the program and note in the channel.
  const std::string text =
      R"({"comment":"x","enabled":false,"startDelay":1.5,"length":10,"loop":true,"channels":[)"
      R"({"variable":"speed","output":{"type":"bool","threshold":0.25},"enabled":false,"note":{"a":1},"segments":[)"
      R"({"start":0.1,"length":-1,"wave":"arbitrary","period":0,"amplitude":2,"offset":-3,"phase":0.25,)"
      R"("duty":1.5,"seed":42,"points":[[0,0],[0.5,1e-7]]},{"wave":"gaussian"}]}]})";
  auto p = program(text);
  ASSERT_TRUE(p) << p.error().message;
  const std::string written = write_pretty(to_ordered_json(*p));
  EXPECT_EQ(written.find("comment"), std::string::npos);
  EXPECT_EQ(written.find("note"), std::string::npos);
  EXPECT_NE(written.find("\"points\": [\n"), std::string::npos);
  // The exponent is written without padding, not as 1e-07.
  EXPECT_NE(written.find("1e-7"), std::string::npos);
  auto again = program(written);
  ASSERT_TRUE(again) << again.error().message;
  // Unknown keys were already gone from *p, so this compares the known fields alone.
  EXPECT_EQ(*again, *p);
  EXPECT_EQ(again->channels[0].segments[0].length, -1.0);  // nothing validated
  EXPECT_EQ(again->channels[0].segments[1].wave, WaveKind::Gaussian);
}

}  // namespace
}  // namespace korvidane::core
