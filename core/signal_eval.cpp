/*
 * Turns a signal program and an elapsed time into variable/value pairs. Elapsed time first becomes
 * timeline time; each usable channel then picks one covering segment, computes its wave from the
 * time since that segment began, and converts the number to the channel's output kind. Periodic
 * waves go through a unit shape that is scaled and shifted, while the random ones hash the seed
 * with the period number. No state is kept between calls, so times may be sampled in any order.
 */
#include "core/signal_eval.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace korvidane::core {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// The remainder of x by m in [0, m).
double euclid_rem(double x, double m) {
  double r = std::fmod(x, m);
  if (r < 0) r += m;
  // fmod of a tiny negative number plus m can round up to m itself.
  return r >= m ? 0.0 : r;
}

}  // namespace

// Looks only at the program's setup, not at time: an active program can still yield no values
// during its start delay or between segments.
bool is_active(const SignalProgram& program) {
  if (!program.enabled) return false;
  return std::any_of(program.channels.begin(), program.channels.end(),
                     [](const Channel& c) { return c.enabled && !c.variable.empty() && !c.segments.empty(); });
}

std::optional<double> timeline_time(const SignalProgram& program, double elapsed_seconds) {
  double t = elapsed_seconds - program.start_delay;
  if (t < 0) return std::nullopt;
  // With delay 2 and length 10, elapsed 25 gives 23, which wraps to 3. A length near zero is not
  // wrapped, since fmod by 0 gives NaN.
  if (program.loop && program.length > 1e-9) t = euclid_rem(t, program.length);
  return t;
}

std::vector<std::pair<std::string, JsonValue>> sample(const SignalProgram& program, double elapsed_seconds) {
  std::vector<std::pair<std::string, JsonValue>> out;
  if (!program.enabled) return out;
  const std::optional<double> t = timeline_time(program, elapsed_seconds);
  if (!t) return out;
  for (const Channel& channel : program.channels) {
    if (!channel.enabled || channel.variable.empty()) continue;
    // A channel without a covering segment adds no pair. A JSON null from coerce is still a value
    // and is added.
    if (std::optional<JsonValue> v = sample(channel, *t)) out.emplace_back(channel.variable, std::move(*v));
  }
  return out;
}

std::optional<JsonValue> sample(const Channel& channel, double t) {
  // Searching backwards lets a later segment in the list override earlier ones where they overlap.
  for (auto it = channel.segments.rbegin(); it != channel.segments.rend(); ++it) {
    if (covers(*it, t)) return coerce(channel.output, value(*it, t - it->start));
  }
  return std::nullopt;
}

bool covers(const Segment& segment, double t) {
  // The end is exclusive, so of two adjoining segments only the second covers the shared instant.
  // A zero or negative length covers nothing.
  return segment.start <= t && t < segment.start + std::max(segment.length, 0.0);
}

double value(const Segment& segment, double local) {
  // Guards the divisions below; a NaN period also fails the comparison and becomes 1.
  const double p = segment.period > 1e-9 ? segment.period : 1.0;
  switch (segment.wave) {
    case WaveKind::Constant: return segment.offset;
    case WaveKind::Noise: {
      // One value holds for a whole period: with period 0.5, local 1.2 falls in period 2. The hash
      // in [0, 1) is stretched to [-1, 1).
      const double h = hash01(segment.seed, saturating_i64(std::floor(local / p)));
      return segment.amplitude * (2.0 * h - 1.0) + segment.offset;
    }
    case WaveKind::Gaussian: {
      const std::int64_t n = saturating_i64(std::floor(local / p));
      const double u1 = hash01(segment.seed, n);
      // Changing the seed gives the second draw its own value for the same period.
      const double u2 = hash01(segment.seed ^ kGolden, n);
      return segment.amplitude * gaussian(u1, u2) + segment.offset;
    }
    default: return segment.amplitude * unit(segment, local / p + segment.phase) + segment.offset;
  }
}

double unit(const Segment& segment, double x) {
  double a = std::fmod(x, 1.0);
  // Brings negative positions into the cycle, so -0.25 becomes 0.75; the next line catches a sum
  // rounded up to 1.
  if (a < 0) a += 1.0;
  if (a >= 1.0) a = 0.0;
  switch (segment.wave) {
    case WaveKind::Sine: return std::sin(kTwoPi * a);
    case WaveKind::Square: return a < 0.5 ? 1.0 : -1.0;
    case WaveKind::Triangle: return a < 0.5 ? 4.0 * a - 1.0 : 3.0 - 4.0 * a;
    case WaveKind::Sawtooth: return 2.0 * a - 1.0;
    case WaveKind::Pulse: {
      const double d = std::min(1.0, std::max(0.0, segment.duty));
      // Because a stays below 1, duty 1 is high throughout and duty 0 is low throughout.
      return a < d ? 1.0 : -1.0;
    }
    case WaveKind::Step: return a < 0.5 ? -1.0 : 1.0;
    case WaveKind::Arbitrary: return arbitrary(segment.points, a);
    case WaveKind::Constant:
    case WaveKind::Noise:
    case WaveKind::Gaussian: break;
  }
  return 0.0;
}

// Expects points ascending in x. Outside their range the end values hold; between (0, 0) and (0.5,
// 10), a = 0.25 gives 5.
double arbitrary(std::span<const std::pair<double, double>> points, double a) {
  if (points.empty()) return 0.0;
  if (points.size() == 1) return points.front().second;
  if (a <= points.front().first) return points.front().second;
  if (a >= points.back().first) return points.back().second;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const auto [x0, y0] = points[k];
    const auto [x1, y1] = points[k + 1];
    if (x0 <= a && a <= x1) {
      // Points at practically the same x form a jump; returning here avoids dividing by almost
      // zero.
      if (x1 - x0 <= 1e-12) return y1;
      const double f = (a - x0) / (x1 - x0);
      return y0 + (y1 - y0) * f;
    }
  }
  // Points out of order may enclose nothing.
  return 0.0;
}

double gaussian(double u1, double u2) {
  // The floor keeps the logarithm finite and limits the result to about 7.43 either way.
  return std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(kTwoPi * u2);
}

double hash01(std::uint64_t seed, std::int64_t n) {
  std::uint64_t x = seed + static_cast<std::uint64_t>(n) * kGolden;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  // Joins the last xor-shift with the cut to 53 bits, which a double holds exactly, so the scaled
  // result stays below 1.
  const std::uint64_t r = (x >> 11) ^ (x >> 42);
  return static_cast<double>(r) * 0x1p-53;
}

std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // Out-of-range casts are undefined, so both bounds are tested first. The upper test includes
  // 2^63, which a double can hold but int64 cannot.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

JsonValue coerce(const Output& output, double v) {
  switch (output.kind) {
    // JSON numbers cannot express NaN or infinity.
    case Output::Kind::Float: return std::isfinite(v) ? JsonValue(v) : JsonValue(nullptr);
    case Output::Kind::Integer: {
      const double r = std::round(v);  // halves away from zero
      // Infinity therefore gives 0, whereas a huge finite value saturates in the next line.
      if (!std::isfinite(r)) return JsonValue(std::int64_t{0});
      return JsonValue(saturating_i64(std::clamp(r, -9223372036854775808.0, 9223372036854775808.0)));
    }
    // NaN compares false, so it writes false.
    case Output::Kind::Bool: return JsonValue(v >= output.threshold);
  }
  return JsonValue(nullptr);
}

}  // namespace korvidane::core
