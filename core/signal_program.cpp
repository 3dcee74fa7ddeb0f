#include "core/signal_program.hpp"

#include <array>

#include "core/json.hpp"

namespace korvidane::core {

namespace {

constexpr std::array<std::string_view, 10> kWaveNames{"sine",     "square", "triangle", "sawtooth", "pulse",
                                                      "constant", "noise",  "gaussian", "step",     "arbitrary"};
constexpr std::array<std::string_view, 3> kOutputNames{"float", "integer", "bool"};
constexpr std::string_view kOutputDescription = "internally tagged enum Output";

constexpr std::array<std::string_view, 5> kProgramKeys{"enabled", "startDelay", "length", "loop", "channels"};
constexpr std::array<bool, 5> kProgramRequired{};
constexpr RecordShape kProgramShape{"SignalProgram", kProgramKeys, kProgramRequired};

constexpr std::array<std::string_view, 4> kChannelKeys{"variable", "output", "enabled", "segments"};
constexpr std::array<bool, 4> kChannelRequired{};
constexpr RecordShape kChannelShape{"Channel", kChannelKeys, kChannelRequired};

constexpr std::array<std::string_view, 10> kSegmentKeys{"start",  "length", "wave", "period", "amplitude",
                                                        "offset", "phase",  "duty", "seed",   "points"};
constexpr std::array<bool, 10> kSegmentRequired{};
constexpr RecordShape kSegmentShape{"Segment", kSegmentKeys, kSegmentRequired};

constexpr std::array<std::string_view, 1> kBoolBodyKeys{"threshold"};
constexpr std::array<bool, 1> kBoolBodyRequired{};
constexpr RecordShape kBoolBodyShape{"Output::Bool", kBoolBodyKeys, kBoolBodyRequired, "struct variant "};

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

JsonResult<Output::Kind> read_output_tag(const JsonValue& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "variant identifier"));
  auto index = read_enum_name(value, kOutputNames, "variant identifier");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Output::Kind>(*index);
}

}  // namespace

std::string_view wave_kind_name(WaveKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kWaveNames.size() ? kWaveNames[i] : std::string_view{"sine"};
}

std::span<const std::string_view> wave_kind_names() { return kWaveNames; }

JsonResult<WaveKind> wave_kind_from_json(const JsonValue& value) {
  auto index = read_enum_name(value, kWaveNames, "enum WaveKind");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<WaveKind>(*index);
}

JsonResult<Output> output_from_json(const JsonValue& value, const ReadContext& ctx) {
  if (value.is_object()) {
    for (const auto& dup : ctx.duplicates_of(value))
      if (dup == "type") return std::unexpected(duplicate_field("type"));
    auto tag = value.find("type");
    if (tag == value.end()) return std::unexpected(missing_field("type"));
    auto kind = read_output_tag(*tag);
    if (!kind) return std::unexpected(std::move(kind.error()));
    Output out{*kind, 0.0};
    if (*kind != Output::Kind::Bool) return out;  // other members are read over
    // The Bool body is the same object without its tag.
    auto body = RecordReader::open(value, ctx, kBoolBodyShape);
    if (!body) return std::unexpected(std::move(body.error()));
    if (auto e = body->get(0, out.threshold, read_f64)) return std::unexpected(std::move(*e));
    return out;
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(invalid_length(0, kOutputDescription));
    auto kind = read_output_tag(value[0]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    Output out{*kind, 0.0};
    if (*kind != Output::Kind::Bool) return out;
    if (value.size() > 2) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    if (value.size() == 2) {
      auto t = read_f64(value[1]);
      if (!t) return std::unexpected(std::move(t.error()));
      out.threshold = *t;
    }
    return out;
  }
  return std::unexpected(invalid_type(value, kOutputDescription));
}

JsonResult<Segment> segment_from_json(const JsonValue& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, ctx, kSegmentShape);
  if (!r) return std::unexpected(std::move(r.error()));
  Segment s;
  if (auto e = r->get(0, s.start, read_f64)) return std::unexpected(std::move(*e));
  if (auto e = r->get(1, s.length, read_f64)) return std::unexpected(std::move(*e));
  if (auto e = r->get(2, s.wave, wave_kind_from_json)) return std::unexpected(std::move(*e));
  if (auto e = r->get(3, s.period, read_f64)) return std::unexpected(std::move(*e));
  if (auto e = r->get(4, s.amplitude, read_f64)) return std::unexpected(std::move(*e));
  if (auto e = r->get(5, s.offset, read_f64)) return std::unexpected(std::move(*e));
  if (auto e = r->get(6, s.phase, read_f64)) return std::unexpected(std::move(*e));
  if (auto e = r->get(7, s.duty, read_f64)) return std::unexpected(std::move(*e));
  if (auto e = r->get(8, s.seed, read_u64)) return std::unexpected(std::move(*e));
  auto read_points = [](const JsonValue& v) { return read_list<std::pair<double, double>>(v, read_point); };
  if (auto e = r->get(9, s.points, read_points)) return std::unexpected(std::move(*e));
  if (auto e = r->finish()) return std::unexpected(std::move(*e));
  return s;
}

JsonResult<Channel> channel_from_json(const JsonValue& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, ctx, kChannelShape);
  if (!r) return std::unexpected(std::move(r.error()));
  Channel c;
  if (auto e = r->get(0, c.variable, read_string)) return std::unexpected(std::move(*e));
  auto read_output = [&](const JsonValue& v) { return output_from_json(v, ctx); };
  if (auto e = r->get(1, c.output, read_output)) return std::unexpected(std::move(*e));
  if (auto e = r->get(2, c.enabled, read_bool)) return std::unexpected(std::move(*e));
  auto read_segments = [&](const JsonValue& v) {
    return read_list<Segment>(v, [&](const JsonValue& item) { return segment_from_json(item, ctx); });
  };
  if (auto e = r->get(3, c.segments, read_segments)) return std::unexpected(std::move(*e));
  if (auto e = r->finish()) return std::unexpected(std::move(*e));
  return c;
}

JsonResult<SignalProgram> signal_program_record_from_json(const JsonValue& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, ctx, kProgramShape);
  if (!r) return std::unexpected(std::move(r.error()));
  SignalProgram p;
  if (auto e = r->get(0, p.enabled, read_bool)) return std::unexpected(std::move(*e));
  if (auto e = r->get(1, p.start_delay, read_f64)) return std::unexpected(std::move(*e));
  if (auto e = r->get(2, p.length, read_f64)) return std::unexpected(std::move(*e));
  if (auto e = r->get(3, p.loop, read_bool)) return std::unexpected(std::move(*e));
  auto read_channels = [&](const JsonValue& v) {
    return read_list<Channel>(v, [&](const JsonValue& item) { return channel_from_json(item, ctx); });
  };
  if (auto e = r->get(4, p.channels, read_channels)) return std::unexpected(std::move(*e));
  if (auto e = r->finish()) return std::unexpected(std::move(*e));
  return p;
}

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
  if (output.kind == Output::Kind::Bool) j["threshold"] = json_number(output.threshold);
  return j;
}

OrderedJson to_ordered_json(const Segment& s) {
  OrderedJson points = OrderedJson::array();
  for (const auto& [x, y] : s.points) points.push_back(OrderedJson::array({json_number(x), json_number(y)}));
  OrderedJson j = OrderedJson::object();
  j["start"] = json_number(s.start);
  j["length"] = json_number(s.length);
  j["wave"] = wave_kind_name(s.wave);
  j["period"] = json_number(s.period);
  j["amplitude"] = json_number(s.amplitude);
  j["offset"] = json_number(s.offset);
  j["phase"] = json_number(s.phase);
  j["duty"] = json_number(s.duty);
  j["seed"] = s.seed;
  j["points"] = std::move(points);
  return j;
}

OrderedJson to_ordered_json(const Channel& c) {
  OrderedJson segments = OrderedJson::array();
  for (const auto& s : c.segments) segments.push_back(to_ordered_json(s));
  OrderedJson j = OrderedJson::object();
  j["variable"] = c.variable;
  j["output"] = to_ordered_json(c.output);
  j["enabled"] = c.enabled;
  j["segments"] = std::move(segments);
  return j;
}

OrderedJson to_ordered_json(const SignalProgram& p) {
  OrderedJson channels = OrderedJson::array();
  for (const auto& c : p.channels) channels.push_back(to_ordered_json(c));
  OrderedJson j = OrderedJson::object();
  j["enabled"] = p.enabled;
  j["startDelay"] = json_number(p.start_delay);
  j["length"] = json_number(p.length);
  j["loop"] = p.loop;
  j["channels"] = std::move(channels);
  return j;
}

OrderedJson to_ordered_json(const std::optional<SignalProgram>& program) {
  return program ? to_ordered_json(*program) : OrderedJson(nullptr);
}

}  // namespace korvidane::core
