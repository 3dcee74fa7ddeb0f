#pragma once
// What the host keeps of its one live connection: the running task's handle,
// the statistics, the writes waiting for the next cycle, and one record per
// variable with its three published slots. Session control starts and ends
// sessions on it; the publisher fills it each cycle; commands read it.
//
// A variable's record outlives the runs of a session: the last published
// result (what `latest` gives, and the MCP tools read) stays until session control clears the
// table at the next connect or at disconnect. The other two slots, the value
// of the variable's latest App Log line and what the front end last received,
// belong to one run of the session engine: each new publisher empties them, so
// that after a reconnect the first cycle sends everything again and logs
// nothing.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/io_types.hpp"
#include "core/json.hpp"
#include "host/live/live_state.hpp"
#include "host/locked.hpp"

namespace korvidane::host {

// One result as the publisher keeps it: a ValueUpdate without its name.
struct Published {
  nlohmann::json value;
  bool ok = false;
  std::string error;

  bool same_as(const core::PollValue& v) const;
  // Makes `slot` hold v's result (a slot that holds one keeps its error string's storage).
  static void assign(std::optional<Published>& slot, const core::PollValue& v);
};

inline void Published::assign(std::optional<Published>& slot, const core::PollValue& v) {
  if (slot) {
    core::assign_json(slot->value, v.value);
    slot->ok = v.ok;
    if (slot->error != v.error) slot->error = v.error;
  } else {
    slot = Published{v.value, v.ok, v.error};
  }
}

// The record of one variable.
struct LiveVariable {
  core::SharedName name;
  // The last published result; written under the table's lock.
  std::optional<Published> latest;
  // Of the current run, and touched by its publisher alone:
  std::optional<nlohmann::json> logged;  // the value of the latest IO->/IO<- line
  // True once a "values" event of this run carried the variable: the front
  // end then holds `latest`.
  bool emitted = false;
  // The cycle position of the run bound to this record, kNoPlace when none.
  std::uint32_t place = kNoPlace;

  static constexpr std::uint32_t kNoPlace = UINT32_MAX;
};

// The variables of the live connection, by name and by position.
//
// Readers (commands, the MCP server) may come from any thread and take the
// lock. The one running publisher is the only writer: it adds records and
// writes `latest` under the lock, and reads and writes the slots of its run
// without it. clear() runs only while no publisher does.
class LiveValues {
 public:
  // ---- readers

  // The last published result of `name`.
  std::optional<ValueUpdate> latest(std::string_view name) const;
  // The last published results of `names`, looked up under one lock.
  std::vector<std::optional<ValueUpdate>> latest_of(std::span<const std::string> names) const;
  // How many variables have a published result.
  std::size_t latest_count() const;
  // Stores a result as if published (also for a name not seen yet). It adds
  // records as the publisher does, so it may run only while no publisher does.
  void put_latest(const ValueUpdate& update);

  // ---- session control

  // Drops every record (at connect and disconnect).
  void clear();

  // ---- the running publisher

  // Empties the slots of the run before: a new run logs and emits afresh.
  void begin_run();
  // The record of `name`, added when there is none.
  std::size_t slot_named(const core::SharedName& name);
  LiveVariable& slot(std::size_t at) { return slots_[at]; }
  // The lock under which the publisher writes `latest` (readers take it to read).
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::optional<ValueUpdate> latest_locked(std::string_view name) const;

  mutable std::mutex mutex_;
  std::vector<LiveVariable> slots_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

using PendingWrite = std::pair<std::string, nlohmann::json>;

// With no session to take them, queued writes would pile up for ever; a
// writer that queues by itself (playback) stops at this many.
inline constexpr std::size_t kPendingWriteCap = 100'000;

struct LiveSession {
  // The running connection task; none while no session runs.
  Locked<std::optional<SessionHandle>> handle;
  // The statistics of the connection, as connection_stats answers them.
  Locked<ConnectionStats> stats;
  // The writes for the session's next cycle, which takes them whole. Every
  // road to the connection queues here: the write command, the MCP tool,
  // snapshot_apply and playback.
  Locked<std::vector<PendingWrite>> pending_writes;
  Locked<std::vector<core::MemoryWriteItem>> pending_memory_writes;
  LiveValues values;

  bool running() const {
    return handle.with([](const auto& h) { return h.has_value(); });
  }

  void queue_write(std::string name, nlohmann::json value) {
    pending_writes.with([&](auto& queue) { queue.emplace_back(std::move(name), std::move(value)); });
  }
  // Appends the writes as one block under one lock, in order.
  void queue_writes(std::vector<PendingWrite> writes);
  // As queue_writes, but while no session runs the queue is not let grow past
  // `cap`: the writes that do not fit are dropped. Gives how many were.
  std::size_t queue_writes_capped(const std::vector<PendingWrite>& writes, std::size_t cap = kPendingWriteCap);
};

}  // namespace korvidane::host
