#pragma once
// Records of the live session (host/live/live_session.hpp): the last published value of a
// variable, the connection statistics, and the handle of the running
// connection task.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/io_types.hpp"
#include "core/json.hpp"
#include "core/kpi.hpp"
#include "core/stop_signal.hpp"

namespace korvidane::host {

// One published result, as LiveValues::latest gives it.
struct ValueUpdate {
  std::string name;
  nlohmann::json value;
  bool ok = false;
  std::string error;
};

// The statistics of the live connection, as connection_stats answers them.
struct ConnectionStats {
  core::KpiArraySnapshot readTime;
  core::KpiArraySnapshot writeTime;
  // Before a session has published anything the qualities read 0.
  core::KpiGoodBadSnapshot readQuality{0, 0, 0.0};
  core::KpiGoodBadSnapshot writeQuality{0, 0, 0.0};
  std::uint64_t missedCount = 0;
  std::uint64_t lostCount = 0;
  double lossRate = 0.0;
  double readUsage = 0.0;
  std::uint64_t pollPeriodMs = 0;
  std::uint64_t connectedSinceMs = 0;
  core::EDelivery delivery = core::EDelivery::Poll;
  core::EventStatsSnapshot event;
  std::uint64_t lastMessageMs = 0;
};

// The thirteen keys in their fixed order.
core::OrderedJson to_ordered_json(const ConnectionStats& stats);

// The running connection task: `stop` asks it to end, `done` fires once it has.
struct SessionHandle {
  core::StopSignal stop;
  core::StopSignal done;
};

}  // namespace korvidane::host
