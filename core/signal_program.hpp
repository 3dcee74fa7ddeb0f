#pragma once
// The signal generator's program: channels that drive variables with waveform
// segments on a timeline. Only the records and their JSON forms live here; the
// evaluation is elsewhere.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"

namespace korvidane::core {

enum class WaveKind : std::uint8_t {
  Sine = 0,
  Square = 1,
  Triangle = 2,
  Sawtooth = 3,
  Pulse = 4,
  Constant = 5,
  Noise = 6,
  Gaussian = 7,
  Step = 8,
  Arbitrary = 9,
};

/// "sine", "square", ... (lower case).
std::string_view wave_kind_name(WaveKind kind);
/// The ten names in enumeration order.
std::span<const std::string_view> wave_kind_names();

/// How a channel's numeric value becomes the value written.
struct Output {
  enum class Kind : std::uint8_t { Float = 0, Integer = 1, Bool = 2 };

  Kind kind = Kind::Float;
  double threshold = 0.0;  // Bool only

  static Output make_float() { return {Kind::Float, 0.0}; }
  static Output make_integer() { return {Kind::Integer, 0.0}; }
  static Output make_bool(double threshold) { return {Kind::Bool, threshold}; }

  bool operator==(const Output&) const = default;
};

struct Segment {
  double start = 0.0;
  double length = 1.0;
  WaveKind wave = WaveKind::Sine;
  double period = 1.0;
  double amplitude = 1.0;
  double offset = 0.0;
  double phase = 0.0;
  double duty = 0.5;
  std::uint64_t seed = 0;
  std::vector<std::pair<double, double>> points;  // (x within the cycle, y)

  bool operator==(const Segment&) const = default;
};

struct Channel {
  std::string variable;
  Output output;
  bool enabled = true;
  std::vector<Segment> segments;

  bool operator==(const Channel&) const = default;
};

struct SignalProgram {
  bool enabled = true;
  double start_delay = 0.0;
  double length = 0.0;
  bool loop = false;
  std::vector<Channel> channels;

  bool operator==(const SignalProgram&) const = default;
};

/// Reads a program; null gives no program.
JsonResult<std::optional<SignalProgram>> signal_program_from_json(const JsonValue& value, const ReadContext& ctx = {});
JsonResult<std::optional<SignalProgram>> signal_program_from_text(std::string_view text);
/// Reads a program that must be present (object or array form).
JsonResult<SignalProgram> signal_program_record_from_json(const JsonValue& value, const ReadContext& ctx = {});

JsonResult<Channel> channel_from_json(const JsonValue& value, const ReadContext& ctx = {});
JsonResult<Segment> segment_from_json(const JsonValue& value, const ReadContext& ctx = {});
JsonResult<Output> output_from_json(const JsonValue& value, const ReadContext& ctx = {});
JsonResult<WaveKind> wave_kind_from_json(const JsonValue& value);

OrderedJson to_ordered_json(const SignalProgram& program);
/// null when absent.
OrderedJson to_ordered_json(const std::optional<SignalProgram>& program);
OrderedJson to_ordered_json(const Channel& channel);
OrderedJson to_ordered_json(const Segment& segment);
OrderedJson to_ordered_json(const Output& output);

}  // namespace korvidane::core
