/*
 * Converts signal programs between JSON and their records, in both directions. Programs, channels
 * and segments each have one field table that serves reading and writing, and reading descends
 * from program to channels to segments through the nested readers named in those tables. Outputs
 * are handled by hand because their tag decides which other members count. Readers hand back the
 * first error they meet instead of a partly filled record, and the read context is passed down to
 * the nested records.
 */
#include "core/signal_program.hpp"

#include <array>

#include "core/json.hpp"
#include "core/record_fields.hpp"

namespace korvidane::core {

namespace {

// The position of a name is cast straight to WaveKind, and back again when writing, so the order
// must match the enum: "pulse" is at index 4, as is WaveKind::Pulse. A new wave goes at the same
// place in both.
constexpr std::array<std::string_view, 10> kWaveNames{"sine",     "square", "triangle", "sawtooth", "pulse",
                                                      "constant", "noise",  "gaussian", "step",     "arbitrary"};
// Bound by position to Output::Kind in the same way.
constexpr std::array<std::string_view, 3> kOutputNames{"float", "integer", "bool"};
constexpr std::string_view kOutputDescription = "internally tagged enum Output";

// Accepts exactly two numbers, x then y: [0.25, 1] is read, while [0.25] fails with a length error
// and an object with a type error.
JsonResult<std::pair<double, double>> read_point(const JsonValue& value) {
  constexpr std::string_view expected = "a tuple of size 2";
  if (!value.is_array()) return std::unexpected(invalid_type(value, expected));
  if (value.size() != 2) return std::unexpected(invalid_length(value.size(), expected));
  auto x = read_f64(value[0]);
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = read_f64(value[1]);
  if (!y) return std::unexpected(std::move(y.error()));
  return std::pair{*x, *y};
}

// The members of the Bool output besides its tag.
constexpr auto kBoolBodyFields = variant_fields<Output>("Output::Bool", optional_field("threshold", &Output::threshold));

JsonResult<Output::Kind> read_output_tag(const JsonValue& value) {
  // A tag that is not a string is refused here as a type error, before any name lookup.
  if (!value.is_string()) return std::unexpected(invalid_type(value, "variant identifier"));
  auto index = read_enum_name(value, kOutputNames, "variant identifier");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Output::Kind>(*index);
}

}  // namespace

std::string_view wave_kind_name(WaveKind kind) {
  auto i = static_cast<std::size_t>(kind);
  // A value outside the enum yields "sine" instead of reading past the table.
  return i < kWaveNames.size() ? kWaveNames[i] : std::string_view{"sine"};
}

std::span<const std::string_view> wave_kind_names() { return kWaveNames; }

JsonResult<WaveKind> wave_kind_from_json(const JsonValue& value) {
  auto index = read_enum_name(value, kWaveNames, "enum WaveKind");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<WaveKind>(*index);
}

// Takes two forms: an object such as {"type": "bool", "threshold": 0.5}, or an array such as
// ["bool", 0.5] with the tag first. In both the tag is settled first, because only Bool goes on to
// read a threshold; anything else is a type error.
JsonResult<Output> output_from_json(const JsonValue& value, const ReadContext& ctx) {
  if (value.is_object()) {
    // The lookup below finds a single member, so a repeated tag can be noticed only through the
    // context. Checking it first makes a duplicate win over a missing or unknown tag.
    for (const auto& dup : ctx.duplicates_of(value))
      if (dup == "type") return std::unexpected(duplicate_field("type"));
    auto tag = value.find("type");
    if (tag == value.end()) return std::unexpected(missing_field("type"));
    auto kind = read_output_tag(*tag);
    if (!kind) return std::unexpected(std::move(kind.error()));
    Output out{*kind, 0.0};
    if (*kind != Output::Kind::Bool) return out;  // other members are read over
    // The Bool body is the same object without its tag.
    auto body = kBoolBodyFields.read(value, ctx);
    if (!body) return std::unexpected(std::move(body.error()));
    // Only the threshold is taken over; the kind comes from the tag, which the body's field table
    // does not read.
    out.threshold = body->threshold;
    return out;
  }
  if (value.is_array()) {
    // Must come before value[0], as an empty array has no tag to read.
    if (value.empty()) return std::unexpected(invalid_length(0, kOutputDescription));
    auto kind = read_output_tag(value[0]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    Output out{*kind, 0.0};
    // Float and Integer return before the length check, so further elements are ignored for them,
    // just as further members are in the object form.
    if (*kind != Output::Kind::Bool) return out;
    if (value.size() > 2) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    // The threshold may be omitted: ["bool"] keeps 0.0.
    if (value.size() == 2) {
      auto t = read_f64(value[1]);
      if (!t) return std::unexpected(std::move(t.error()));
      out.threshold = *t;
    }
    return out;
  }
  return std::unexpected(invalid_type(value, kOutputDescription));
}

namespace {

// Writes each point as a two-element array, the form read_point takes; the two must change
// together.
OrderedJson write_points(const std::vector<std::pair<double, double>>& points) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [x, y] : points) out.push_back(OrderedJson::array({json_number(x), json_number(y)}));
  return out;
}

// The wave and points entries name a reader and a writer each, so a wave travels as its name and
// not as its number.
constexpr auto kSegmentFields = record_fields<Segment>(
    "Segment", optional_field("start", &Segment::start), optional_field("length", &Segment::length),
    optional_field("wave", &Segment::wave, wave_kind_from_json, wave_kind_name),
    optional_field("period", &Segment::period), optional_field("amplitude", &Segment::amplitude),
    optional_field("offset", &Segment::offset), optional_field("phase", &Segment::phase),
    optional_field("duty", &Segment::duty), optional_field("seed", &Segment::seed),
    optional_field("points", &Segment::points, list_of(read_point), write_points));

// Can name output_from_json and segment_from_json because the header declares them; the latter is
// defined further down and itself uses the segment table.
constexpr auto kChannelFields = record_fields<Channel>(
    "Channel", optional_field("variable", &Channel::variable),
    optional_field("output", &Channel::output, output_from_json), optional_field("enabled", &Channel::enabled),
    optional_field("segments", &Channel::segments, list_of(segment_from_json)));

constexpr auto kProgramFields = record_fields<SignalProgram>(
    "SignalProgram", optional_field("enabled", &SignalProgram::enabled),
    optional_field("startDelay", &SignalProgram::start_delay), optional_field("length", &SignalProgram::length),
    optional_field("loop", &SignalProgram::loop),
    optional_field("channels", &SignalProgram::channels, list_of(channel_from_json)));

}  // namespace

JsonResult<Segment> segment_from_json(const JsonValue& value, const ReadContext& ctx) {
  return kSegmentFields.read(value, ctx);
}

JsonResult<Channel> channel_from_json(const JsonValue& value, const ReadContext& ctx) {
  return kChannelFields.read(value, ctx);
}

JsonResult<SignalProgram> signal_program_record_from_json(const JsonValue& value, const ReadContext& ctx) {
  return kProgramFields.read(value, ctx);
}

// Only null means "no program"; any other value must read as a full program record, and its error
// is passed on.
JsonResult<std::optional<SignalProgram>> signal_program_from_json(const JsonValue& value, const ReadContext& ctx) {
  return read_optional<SignalProgram>(value,
                                      [&](const JsonValue& v) { return signal_program_record_from_json(v, ctx); });
}

JsonResult<std::optional<SignalProgram>> signal_program_from_text(std::string_view text) {
  return read_from_text<std::optional<SignalProgram>>(text, signal_program_from_json);
}

OrderedJson to_ordered_json(const Output& output) {
  OrderedJson j = OrderedJson::object();
  j["type"] = kOutputNames[static_cast<std::size_t>(output.kind)];
  // The threshold is written for Bool alone. Outputs from make_float and make_integer hold 0.0,
  // which is also what reading them back gives, so they still compare equal.
  if (output.kind == Output::Kind::Bool) j["threshold"] = json_number(output.threshold);
  return j;
}

// Uses the same table as segment_from_json, so a field added there is both read and written.
OrderedJson to_ordered_json(const Segment& s) { return kSegmentFields.write(s); }

OrderedJson to_ordered_json(const Channel& c) { return kChannelFields.write(c); }

OrderedJson to_ordered_json(const SignalProgram& p) { return kProgramFields.write(p); }

// An absent program becomes null, which signal_program_from_json reads back as absent.
OrderedJson to_ordered_json(const std::optional<SignalProgram>& program) {
  return program ? to_ordered_json(*program) : OrderedJson(nullptr);
}

}  // namespace korvidane::core
