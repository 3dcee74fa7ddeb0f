/*
 * Checks statistics that are updated one sample at a time, the good/bad quality ratio, the poll
 * counters built from both, and the JSON written for them. The counters are advanced in place, and
 * a snapshot type's of() then derives the values to be written, such as quality or the average
 * burst. Results that are exact in binary are compared with EXPECT_EQ, while those involving a
 * division by 7 use EXPECT_DOUBLE_EQ.
 */
#include "core/kpi.hpp"

#include <cmath>
#include <initializer_list>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace korvidane::core {
namespace {

KpiArray samples(std::initializer_list<double> xs) {
  KpiArray k;
  for (double x : xs) k.advance(x);
  return k;
}

TEST(KpiArray, RunningStatistics) {
  auto one = samples({5.0});
  EXPECT_EQ(one.count, 1u);
  EXPECT_EQ(one.current, 5.0);
  EXPECT_EQ(one.min, 5.0);
  EXPECT_EQ(one.max, 5.0);
  EXPECT_EQ(one.mean, 5.0);
  // A single sample has no spread, so the variance is 0 instead of a division by count - 1 = 0.
  EXPECT_EQ(one.variance, 0.0);
  EXPECT_EQ(one.std_dev, 0.0);

  auto two = samples({2.0, 4.0});
  EXPECT_EQ(two.mean, 3.0);
  // m2 is the sum of squared distances from the mean: (2-3)² + (4-3)² = 2. Dividing by count - 1 =
  // 1 gives the sample variance 2.
  EXPECT_EQ(two.m2, 2.0);
  EXPECT_EQ(two.variance, 2.0);
  EXPECT_EQ(two.std_dev, 1.4142135623730951);

  auto eight = samples({2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0});
  EXPECT_EQ(eight.mean, 5.0);
  // The squared distances from 5 are 9, 1, 1, 1, 0, 0, 4 and 16, which add up to 32, divided by 8
  // - 1.
  EXPECT_DOUBLE_EQ(eight.variance, 32.0 / 7.0);
  EXPECT_DOUBLE_EQ(eight.std_dev, 2.138089935299395);
  EXPECT_EQ(eight.min, 2.0);
  EXPECT_EQ(eight.max, 9.0);
  EXPECT_EQ(eight.current, 9.0);

  // A maximum that started from 0 instead of the first sample would wrongly stay at 0 here.
  auto negative = samples({-3.0});
  EXPECT_EQ(negative.min, -3.0);
  EXPECT_EQ(negative.max, -3.0);

  // A NaN sample must not displace the minimum or maximum, nor stop later samples from updating
  // them.
  auto with_nan = samples({1.0, std::nan(""), 3.0});
  EXPECT_EQ(with_nan.min, 1.0);
  EXPECT_EQ(with_nan.max, 3.0);
}

TEST(KpiGoodBad, Quality) {
  struct Case {
    std::uint64_t good, bad;
    double quality;
  };
  // With nothing counted the quality is 1.0, which avoids 0/0; otherwise it is good / (good +
  // bad), as in 3/4 = 0.75.
  for (const Case& c : {Case{0, 0, 1.0}, Case{3, 1, 0.75}, Case{0, 5, 0.0}}) {
    KpiGoodBadSnapshot s = KpiGoodBadSnapshot::of(KpiGoodBad{c.good, c.bad});
    EXPECT_EQ(s.quality, c.quality);
  }
  EXPECT_EQ(write_compact(to_ordered_json(KpiGoodBadSnapshot::of(KpiGoodBad{3, 1}))),
            R"({"good":3,"bad":1,"quality":0.75})");
  EXPECT_EQ(write_compact(to_ordered_json(KpiGoodBadSnapshot::of(KpiGoodBad{}))),
            R"({"good":0,"bad":0,"quality":1.0})");
}

TEST(PollStats, SessionCallsAndSnapshots) {
  PollStats s;
  s.advance_read(2.5, true);
  s.advance_read(1.5, false);
  s.advance_write(4.0, true);
  EXPECT_EQ(s.read.good, 1u);
  EXPECT_EQ(s.read.bad, 1u);
  EXPECT_EQ(s.read_time.mean, 2.0);
  EXPECT_EQ(s.write.good, 1u);

  // A failed event-pump cycle: a bad read, a burst sample of 0, no messages, no keep-alive.
  PollStats e;
  e.advance_read(1.0, true);
  e.advance_event_poll(4);
  e.advance_keepalive();
  e.advance_read(1.0, false);
  // The empty poll adds nothing to the message count, which stays at 4, but it is still a burst
  // sample. The average burst is therefore (4 + 0) / 2 = 2.0 in the snapshot below.
  e.advance_event_poll(0);
  EXPECT_EQ(e.read.bad, 1u);
  EXPECT_EQ(e.event.messages.count, 4u);
  EXPECT_EQ(e.event.burst.count, 2u);
  EXPECT_EQ(e.event.burst.current, 0.0);
  EXPECT_EQ(e.event.keepalives.count, 1u);

  e.event.subscriptions = 3;
  EXPECT_EQ(write_compact(to_ordered_json(EventStatsSnapshot::of(e.event))),
            R"({"messages":4,"burstAvg":2.0,"keepalives":1,"subscriptions":3})");
  // The samples 2.5 and 1.5 lie 0.5 either side of the mean, so the variance is 0.5 / 1 and stdDev
  // is its square root.
  EXPECT_EQ(write_compact(to_ordered_json(KpiArraySnapshot::of(s.read_time))),
            R"({"count":2,"current":1.5,"min":1.5,"max":2.5,"avg":2.0,"stdDev":0.7071067811865476})");
  // An infinite statistic has to be written as null, or the output would not be valid JSON.
  KpiArraySnapshot inf{1, std::numeric_limits<double>::infinity(), 0, 0, 0, 0};
  EXPECT_EQ(write_compact(to_ordered_json(inf)),
            R"({"count":1,"current":null,"min":0.0,"max":0.0,"avg":0.0,"stdDev":0.0})");
}

TEST(ConnectionStatus, WrittenAsStateAndDetail) {
  EXPECT_EQ(write_compact(to_ordered_json(ConnectionStatus{ConnectionState::Connected, ""})),
            R"({"state":"Connected","detail":""})");
  EXPECT_EQ(write_compact(to_ordered_json(ConnectionStatus{ConnectionState::Disconnected, "Not connected"})),
            R"({"state":"Disconnected","detail":"Not connected"})");
  EXPECT_EQ(connection_state_name(ConnectionState::Undefined), "Undefined");
  EXPECT_EQ(connection_state_name(ConnectionState::Idle), "Idle");
  EXPECT_EQ(connection_state_name(ConnectionState::Error), "Error");
  EXPECT_EQ(connection_state_name(ConnectionState::Connecting), "Connecting");
}

}  // namespace
}  // namespace korvidane::core
