#pragma once
// The sink that publishes every cycle of a live session: latest values,
// "IO->"/"IO<-" App Log lines, the "values" and "variables-discovered" events,
// a running recording, memory views and statistics.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/session_engine.hpp"
#include "host/live/live_session.hpp"
#include "host/replay/playback.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

class HostSink final : public core::EventSink {
 public:
  // Starts a run of the live variables: their logged and emitted slots are
  // emptied, their last published results stay.
  explicit HostSink(HostContext ctx);

  boost::asio::awaitable<void> on_write_flush(const std::vector<core::WriteItem>& writes,
                                              const std::set<std::string>& user_written,
                                              const core::WriteQueue& queue) override;
  boost::asio::awaitable<void> on_write_failed(const std::vector<core::WriteItem>& writes, const core::IoError& error,
                                               bool link_lost) override;
  boost::asio::awaitable<void> on_memory_write_failed(const core::MemoryWriteItem& write,
                                                      const std::string& error) override;
  boost::asio::awaitable<void> on_variables_discovered(std::vector<core::Variable> variables) override;
  boost::asio::awaitable<void> on_values(const std::vector<core::PollValue>& values, bool first) override;
  boost::asio::awaitable<void> on_snapshots(std::vector<core::PollRequestBlock> blocks,
                                            std::vector<core::MemoryArea> areas) override;
  boost::asio::awaitable<void> on_stats(const core::PollStats& stats, core::EDelivery delivery,
                                        std::chrono::nanoseconds poll_period) override;

  // After the last cycle: writes the session committed before a stop cut the
  // cycle short still get their IO<- lines.
  void finish(const core::WriteQueue& queue);

 private:
  // The IO<- lines of a flush wait here until the session has taken the
  // writes: a write the session refused must not read as done.
  struct HeldWrite {
    bool logged = false;  // only the user's writes have an IO<- line
    std::int64_t time_ms = 0;
    std::optional<nlohmann::json> before;  // the value the line shows before, if any
    std::string name;
    nlohmann::json value;
  };
  void release_held_writes();

  // A position of the cycle's values and the record it publishes to. Kept
  // apart from the records, small and in order, so that a cycle of repeated
  // values reads only these.
  struct Place {
    core::SharedName name;
    // The start of the variable's item in a "values" event: {"name":"…","value":
    std::string head;
    std::uint32_t slot = 0;
    // False when another position publishes the same name: the record then
    // holds whichever came last, and is compared in full every time.
    bool alone = true;
    // The record's logged and emitted slots hold what this position polled
    // last cycle (every place is visited every cycle).
    bool synced = false;
  };
  // The place of the i-th value of a cycle, bound anew when it holds another
  // variable than last time.
  Place& place_for(std::size_t i, const core::PollValue& value, bool& rebound);
  void bind(std::size_t i, const core::PollValue& value);
  // After places were bound anew: which of them share a record, and which
  // place each record belongs to.
  void mark_shared_records();
  LiveValues& table();

  HostContext ctx_;
  std::vector<Place> places_;
  std::vector<HeldWrite> held_;
  // What one cycle builds, kept from cycle to cycle with its storage, so that a
  // cycle in which every value changed allocates nothing once the first ran.
  std::string payload_;  // the "values" event's text
  std::vector<RecordedValue> recorded_;
};

}  // namespace korvidane::host
