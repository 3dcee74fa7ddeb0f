#pragma once
// Running statistics of a live session (no sample history; each update is a few
// arithmetic operations) and the connection status record shown to the front end.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace korvidane::core {

/// Running statistics of a series of samples (Welford).
struct KpiArray {
  std::uint64_t count = 0;
  double current = 0.0;
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double variance = 0.0;  // m2 / (count - 1)
  double std_dev = 0.0;
  double m2 = 0.0;

  void advance(double x);
};

struct KpiGoodBad {
  std::uint64_t good = 0;
  std::uint64_t bad = 0;

  void advance(bool ok) { ok ? ++good : ++bad; }
  /// good / (good + bad); 1.0 before the first count.
  double quality() const;
};

struct KpiCounter {
  std::uint64_t count = 0;

  void advance(std::uint64_t n) { count += n; }
};

struct EventStats {
  KpiCounter messages;
  KpiArray burst;
  KpiCounter keepalives;
  std::uint32_t subscriptions = 0;
};

struct PollStats {
  KpiArray read_time;   // ms per read cycle
  KpiArray write_time;  // ms per write
  KpiGoodBad read;
  KpiGoodBad write;
  KpiCounter lost;
  EventStats event;

  void advance_read(double duration_ms, bool ok);
  void advance_write(double duration_ms, bool ok);
  void advance_event_poll(std::uint64_t n);
  void advance_keepalive();
};

/// Written {"count","current","min","max","avg","stdDev"}.
struct KpiArraySnapshot {
  std::uint64_t count = 0;
  double current = 0.0;
  double min = 0.0;
  double max = 0.0;
  double avg = 0.0;
  double std_dev = 0.0;

  static KpiArraySnapshot of(const KpiArray& kpi);
};

/// Written {"good","bad","quality"}.
struct KpiGoodBadSnapshot {
  std::uint64_t good = 0;
  std::uint64_t bad = 0;
  double quality = 1.0;

  static KpiGoodBadSnapshot of(const KpiGoodBad& kpi);
};

/// Written {"messages","burstAvg","keepalives","subscriptions"}.
struct EventStatsSnapshot {
  std::uint64_t messages = 0;
  double burst_avg = 0.0;
  std::uint64_t keepalives = 0;
  std::uint32_t subscriptions = 0;

  static EventStatsSnapshot of(const EventStats& stats);
};

OrderedJson to_ordered_json(const KpiArraySnapshot& snapshot);
OrderedJson to_ordered_json(const KpiGoodBadSnapshot& snapshot);
OrderedJson to_ordered_json(const EventStatsSnapshot& snapshot);

enum class ConnectionState : std::uint8_t {
  Undefined = 0,
  Connecting = 1,
  Connected = 2,
  Idle = 3,
  Error = 4,
  Disconnected = 5,
};

std::string_view connection_state_name(ConnectionState state);

/// A connection's state and the text that explains it.
struct ConnectionStatus {
  ConnectionState state = ConnectionState::Undefined;
  std::string detail;

  bool operator==(const ConnectionStatus&) const = default;
};

/// {"state": name, "detail": text}
OrderedJson to_ordered_json(const ConnectionStatus& status);

}  // namespace korvidane::core
