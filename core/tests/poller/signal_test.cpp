/*
 * Checks the evaluation of signal programs in two ways: against cases computed by a Python model,
 * and against values written out here for edges such as wrapping, loops and numbers that are not
 * finite. Elapsed time becomes a position on the timeline, a segment gives a value at a position,
 * and the output kind decides the JSON it turns into. The model runs as a child process, so that
 * test needs /usr/bin/python3 and the source tree.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/json.hpp"
#include "core/signal_eval.hpp"

namespace korvidane::core {
namespace {

Segment seg(WaveKind wave) {
  Segment s;
  s.wave = wave;
  return s;
}

// Runs the python model of the waves and returns its cases.
JsonValue oracle() {
  const char* src = std::getenv("KV_SOURCE_DIR");
  const std::string script = std::string(src ? src : ".") + "/core/tests/poller/signal_oracle.py";
  std::string out;
  if (FILE* p = ::popen(("/usr/bin/python3 " + script).c_str(), "r")) {
    std::array<char, 65536> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // A script that exits with an error yields null, even if it printed some cases. That fails the
    // is_object() check in the test, as does output that cannot be parsed.
    if (::pclose(p) != 0) return nullptr;
  }
  return JsonValue::parse(out, nullptr, false);
}

void expect_near_exact(double got, double want, const std::string& what) {
  // NaN is near nothing, itself included, so it needs its own branch. Otherwise the tolerance is
  // relative above 1 and absolute below: 1e-9 for a wanted 1000, 1e-12 for 0.001.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what;
    return;
  }
  EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::abs(want))) << what;
}

TEST(Signal, MatchesPythonOracle) {
  const JsonValue cases = oracle();
  ASSERT_TRUE(cases.is_object()) << "oracle did not run";

  for (const auto& c : cases["hash01"]) {
    const auto seed = c["seed"].get<std::uint64_t>();
    const auto n = c["n"].get<std::int64_t>();
    EXPECT_EQ(hash01(seed, n), c["expect"].get<double>()) << c.dump();
  }
  // Without this an empty list from the model would pass, as the loop would have nothing to check.
  ASSERT_GE(cases["value"].size(), 100u);
  for (const auto& c : cases["value"]) {
    auto s = segment_from_json(c["segment"]);
    ASSERT_TRUE(s.has_value()) << c["segment"].dump();
    expect_near_exact(value(*s, c["local"].get<double>()), c["expect"].get<double>(), c.dump());
  }
  for (const auto& c : cases["sample"]) {
    auto program = signal_program_record_from_json(c["program"]);
    ASSERT_TRUE(program.has_value()) << c["program"].dump();
    const auto got = sample(*program, c["elapsed"].get<double>());
    const auto& want = c["expect"];
    ASSERT_EQ(got.size(), want.size()) << c.dump();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i][0].get<std::string>()) << c.dump();
      const JsonValue& w = want[i][1];
      // The JSON kind is checked before the number, since an integer 1 where the model gives 1.0
      // is a mismatch.
      if (w.is_number_float()) {
        ASSERT_TRUE(got[i].second.is_number_float()) << c.dump();
        expect_near_exact(got[i].second.get<double>(), w.get<double>(), c.dump());
      } else if (w.is_number_integer()) {
        ASSERT_TRUE(got[i].second.is_number_integer()) << c.dump();
        EXPECT_EQ(got[i].second.get<std::int64_t>(), w.get<std::int64_t>()) << c.dump();
      } else {
        EXPECT_EQ(got[i].second, w) << c.dump();
      }
    }
  }
  // Long runs: the statistics agree with the model and with the distributions
  // (uniform on [offset - a, offset + a]: variance a^2/3; normal: variance a^2).
  for (const auto& c : cases["stats"]) {
    auto s = segment_from_json(c["segment"]);
    ASSERT_TRUE(s.has_value());
    const auto count = c["count"].get<int>();
    double sum = 0, sq = 0;
    for (int n = 0; n < count; ++n) sum += value(*s, n + 0.5);
    const double mean = sum / count;
    for (int n = 0; n < count; ++n) sq += std::pow(value(*s, n + 0.5) - mean, 2);
    const double variance = sq / (count - 1);
    // The tight bounds compare with the model's figures, the wide ones with theory: a mean of 5
    // and, for a = 2, a variance of 4/3 or 4.
    EXPECT_NEAR(mean, c["mean"].get<double>(), 1e-9);
    EXPECT_NEAR(variance, c["variance"].get<double>(), 1e-9);
    EXPECT_NEAR(mean, 5.0, 0.03);
    EXPECT_NEAR(variance, s->wave == WaveKind::Noise ? 4.0 / 3.0 : 4.0, 0.05);
  }
}

TEST(Signal, Hash01KnownValues) {
  // Fixed results that need no Python. They are compared exactly, since a changed hash would
  // change the noise values.
  EXPECT_EQ(hash01(0, 0), 0.0);
  EXPECT_EQ(hash01(1, 0), 0.3381666012719897);
  EXPECT_EQ(hash01(0, 1), 0.8833108082136426);
}

TEST(Signal, TimelineAndActivity) {
  SignalProgram p;
  EXPECT_FALSE(is_active(p)) << "no channels";
  Channel c;
  c.variable = "x";
  c.segments.push_back(seg(WaveKind::Constant));
  p.channels.push_back(c);
  EXPECT_TRUE(is_active(p));
  p.enabled = false;
  EXPECT_FALSE(is_active(p));
  p.enabled = true;
  p.channels[0].variable.clear();
  EXPECT_FALSE(is_active(p));

  struct Case {
    double delay, length;
    bool loop;
    double elapsed;
    std::optional<double> t;
  };
  // The position is the elapsed time less the delay, and it wraps only when loop is set and the
  // length is not zero: 10 - 1 = 9 wraps in a length of 4 to 1, while 30 without a loop runs on
  // past 10.
  for (const Case& k : {Case{2, 0, false, 1.5, std::nullopt}, Case{2, 0, false, 2.5, 0.5}, Case{0, 10, true, 25, 5},
                        Case{0, 0, true, 25, 25}, Case{0, 10, false, 30, 30}, Case{1, 4, true, 10, 1}}) {
    SignalProgram q;
    q.start_delay = k.delay;
    q.length = k.length;
    q.loop = k.loop;
    EXPECT_EQ(timeline_time(q, k.elapsed), k.t) << k.elapsed;
  }
}

TEST(Signal, CoverageAndUnitEdges) {
  Segment s;
  // The range is half-open, so position 1 already lies outside a segment of length 1.
  s.length = 1;
  EXPECT_TRUE(covers(s, 0));
  EXPECT_FALSE(covers(s, 1));
  s.length = -1;
  EXPECT_FALSE(covers(s, 0));

  EXPECT_EQ(unit(seg(WaveKind::Square), 0.5), -1.0);
  EXPECT_EQ(unit(seg(WaveKind::Step), 0.5), 1.0);
  EXPECT_EQ(unit(seg(WaveKind::Sawtooth), -0.25), 0.5) << "negative positions wrap to [0, 1)";
  // A position a hair below a whole cycle must not wrap to 1.0.
  EXPECT_EQ(unit(seg(WaveKind::Square), -1e-18), 1.0);

  // The logarithm of a zero draw is infinite; the expected value puts 1e-12 in its place, and
  // sqrt(2 * 27.631) is 7.4338.
  EXPECT_NEAR(gaussian(0.0, 0.0), std::sqrt(-2.0 * std::log(1e-12)), 1e-12);
  EXPECT_NEAR(gaussian(0.0, 0.0), 7.4338, 1e-4);
  Segment noise = seg(WaveKind::Noise);
  noise.amplitude = 2;
  noise.offset = 1;
  EXPECT_EQ(value(noise, 0.0), -1.0) << "hash01(0, 0) is 0: offset - amplitude";
  EXPECT_EQ(value(noise, 0.3), value(noise, 0.9)) << "holds for a whole period";
}

TEST(Signal, OutputCoercion) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Output i = Output::make_integer();
  struct Case {
    double v;
    std::int64_t want;
  };
  // Halves round away from zero, values beyond the 64-bit range stop at its ends, and infinity and
  // NaN become 0.
  for (const Case& c : {Case{2.5, 3}, Case{-2.5, -3}, Case{1e30, INT64_MAX}, Case{-1e30, INT64_MIN}, Case{inf, 0},
                        Case{nan, 0}, Case{0.49, 0}}) {
    const JsonValue got = coerce(i, c.v);
    ASSERT_TRUE(got.is_number_integer()) << c.v;
    EXPECT_EQ(got.get<std::int64_t>(), c.want) << c.v;
  }
  EXPECT_TRUE(coerce(Output::make_float(), inf).is_null());
  EXPECT_TRUE(coerce(Output::make_float(), nan).is_null());
  EXPECT_TRUE(coerce(Output::make_float(), 1.0).is_number_float());
  // The threshold itself counts as true. NaN is not above any number, so it gives false even with
  // a threshold of -1.
  EXPECT_EQ(coerce(Output::make_bool(0.5), 0.5), JsonValue(true));
  EXPECT_EQ(coerce(Output::make_bool(0.5), 0.4999), JsonValue(false));
  EXPECT_EQ(coerce(Output::make_bool(-1), nan), JsonValue(false));
}

}  // namespace
}  // namespace korvidane::core
