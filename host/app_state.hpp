#pragma once
// The one shared application state: fifteen fields, each behind a lock of its
// own. A lock is held for a copy or an update only, never across a co_await and
// never while an event is emitted; code takes one field lock at a time.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/io_types.hpp"
#include "core/kpi.hpp"
#include "core/memory_view.hpp"
#include "core/message_log.hpp"
#include "core/variable.hpp"
#include "host/app_log.hpp"
#include "host/live/live_state.hpp"
#include "host/replay/replay_records.hpp"

namespace korvidane::host {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Takes the value out, leaving a default one.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs fn(value) under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The MCP server while it runs (the MCP module fills it in).
struct McpServerHandle;
// The handle of a playback (host/replay/playback.hpp).
struct ReplayEngine;

struct AppState {
  Locked<std::vector<core::PollRequestBlock>> poll_blocks;
  Locked<std::vector<core::MemoryArea>> memory_areas;
  Locked<std::vector<std::pair<std::string, nlohmann::json>>> pending_writes;
  Locked<std::vector<core::MemoryWriteItem>> pending_memory_writes;
  Locked<std::optional<std::string>> active_connection_id;
  Locked<std::vector<core::VariableDef>> variables;
  Locked<LogStore> app_log;
  Locked<std::shared_ptr<core::ServerState>> server_handle;  // null while no simulated server runs
  Locked<core::ConnectionStatus> status{core::ConnectionStatus{core::ConnectionState::Disconnected, "Not connected"}};
  Locked<ConnectionStats> stats;
  Locked<std::optional<SessionHandle>> session;
  Locked<std::unordered_map<std::string, ValueUpdate>> latest_values;
  Locked<std::shared_ptr<McpServerHandle>> mcp_server;
  Locked<std::optional<RecordingBuffer>> recording;  // empty unless a recording is open
  Locked<std::shared_ptr<ReplayEngine>> replay;      // null unless a playback was started
};

}  // namespace korvidane::host
