#pragma once
// Evaluation of a signal program: the value each channel gives its variable at
// a moment of a running session. Pure functions of the program and the elapsed
// time; even the random waves are a hash of the seed and the period number, so
// the same program at the same time always gives the same values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/signal_program.hpp"

namespace korvidane::core {

// Enabled, and some channel is enabled, names a variable and has a segment.
bool is_active(const SignalProgram& program);

// Seconds on the program's timeline, none before the start delay has passed.
// A looping program with a positive length wraps around.
std::optional<double> timeline_time(const SignalProgram& program, double elapsed_seconds);

// One (variable, value) pair per enabled, named channel that has a segment at
// this time, in channel order.
std::vector<std::pair<std::string, JsonValue>> sample(const SignalProgram& program, double elapsed_seconds);

// The value of the last segment in the list that covers timeline time t.
std::optional<JsonValue> sample(const Channel& channel, double t);

bool covers(const Segment& segment, double t);

// The segment's value at `local` seconds after its start.
double value(const Segment& segment, double local);

// The periodic waveforms' unit value at position x, counted in cycles.
double unit(const Segment& segment, double x);

// The curve through (x, y) points at phase position a in [0, 1).
double arbitrary(std::span<const std::pair<double, double>> points, double a);

// Box-Muller with u1 floored at 1e-12.
double gaussian(double u1, double u2);

// SplitMix64 of seed + n * golden gamma, as a double in [0, 1).
double hash01(std::uint64_t seed, std::int64_t n);

// Truncates towards zero, saturating at the signed 64-bit range; NaN gives 0.
std::int64_t saturating_i64(double v);

// The JSON value a channel writes for the number v.
JsonValue coerce(const Output& output, double v);

}  // namespace korvidane::core
