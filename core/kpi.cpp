/*
 * Folds samples into fixed-size running statistics and writes them out as JSON records. Samples
 * enter through the advance functions, which update the counters in place; the `of` functions copy
 * the figures into plain snapshots, and to_ordered_json writes those. Nothing here locks, so
 * updates and snapshots of the same statistics must not run at the same time.
 */
#include "core/kpi.hpp"

#include <array>
#include <cmath>

#include "core/json.hpp"

namespace korvidane::core {

void KpiArray::advance(double x) {
  const std::uint64_t n = count;
  count = n + 1;
  current = x;
  // The first sample seeds both bounds; the zero defaults would otherwise remain as the minimum of
  // an all-positive series.
  if (n == 0) {
    min = x;
    max = x;
  } else {
    if (min > x) min = x;
    if (x > max) max = x;
  }
  // delta uses the mean before this sample and the m2 step multiplies it by the distance from the
  // mean after it, so these lines must keep their order. Samples 2 then 4 give delta 2, mean 3, m2
  // 2 and variance 2.
  const double delta = x - mean;
  mean += delta / static_cast<double>(n + 1);
  m2 += (x - mean) * delta;
  // n is the count before this sample, so it is the divisor count - 1; a single sample leaves
  // variance at 0 instead of dividing by zero.
  if (n + 1 >= 2) {
    variance = m2 / static_cast<double>(n);
    std_dev = std::sqrt(variance);
  }
}

double KpiGoodBad::quality() const {
  const std::uint64_t total = good + bad;
  if (total == 0) return 1.0;
  return static_cast<double>(good) / static_cast<double>(total);
}

void PollStats::advance_read(double duration_ms, bool ok) {
  read_time.advance(duration_ms);
  read.advance(ok);
}

void PollStats::advance_write(double duration_ms, bool ok) {
  write_time.advance(duration_ms);
  write.advance(ok);
}

void PollStats::advance_event_poll(std::uint64_t n) {
  // messages adds up n while burst takes it as one sample: polls of 0 and 4 give 4 messages and a
  // burst mean of 2.
  event.messages.advance(n);
  event.burst.advance(static_cast<double>(n));
}

void PollStats::advance_keepalive() { event.keepalives.advance(1); }

KpiArraySnapshot KpiArraySnapshot::of(const KpiArray& k) {
  return {k.count, k.current, k.min, k.max, k.mean, k.std_dev};
}

KpiGoodBadSnapshot KpiGoodBadSnapshot::of(const KpiGoodBad& k) { return {k.good, k.bad, k.quality()}; }

EventStatsSnapshot EventStatsSnapshot::of(const EventStats& s) {
  return {s.messages.count, s.burst.mean, s.keepalives.count, s.subscriptions};
}

OrderedJson to_ordered_json(const KpiArraySnapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["count"] = s.count;
  j["current"] = json_number(s.current);
  j["min"] = json_number(s.min);
  j["max"] = json_number(s.max);
  j["avg"] = json_number(s.avg);
  j["stdDev"] = json_number(s.std_dev);
  return j;
}

OrderedJson to_ordered_json(const KpiGoodBadSnapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["good"] = s.good;
  j["bad"] = s.bad;
  j["quality"] = json_number(s.quality);
  return j;
}

OrderedJson to_ordered_json(const EventStatsSnapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["messages"] = s.messages;
  j["burstAvg"] = json_number(s.burst_avg);
  j["keepalives"] = s.keepalives;
  j["subscriptions"] = s.subscriptions;
  return j;
}

std::string_view connection_state_name(ConnectionState state) {
  static constexpr std::array<std::string_view, 6> kNames{"Undefined", "Connecting", "Connected",
                                                          "Idle",      "Error",      "Disconnected"};
  // The state's number is the index, so kNames must follow the enumerator order; a number outside
  // the table reads as "Undefined".
  auto i = static_cast<std::size_t>(state);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

OrderedJson to_ordered_json(const ConnectionStatus& status) {
  OrderedJson j = OrderedJson::object();
  j["state"] = connection_state_name(status.state);
  j["detail"] = status.detail;
  return j;
}

}  // namespace korvidane::core
