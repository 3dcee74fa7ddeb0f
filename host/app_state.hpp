#pragma once
// The one shared application state: its fields, each behind a lock of its
// own, and the live session, whose parts have locks of their own too. A lock is
// held for a copy or an update only, never across a co_await and never while
// an event is emitted; code takes one lock at a time.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/io_types.hpp"
#include "core/kpi.hpp"
#include "core/memory_view.hpp"
#include "core/message_log.hpp"
#include "core/variable.hpp"
#include "host/app_log.hpp"
#include "host/live/live_session.hpp"
#include "host/locked.hpp"
#include "host/replay/replay_records.hpp"

namespace korvidane::host {

// The MCP server while it runs (the MCP module fills it in).
struct McpServerHandle;
// The handle of a playback (host/replay/playback.hpp).
struct ReplayEngine;

struct AppState {
  Locked<std::vector<core::PollRequestBlock>> poll_blocks;
  Locked<std::vector<core::MemoryArea>> memory_areas;
  Locked<std::optional<std::string>> active_connection_id;
  Locked<std::vector<core::VariableDef>> variables;
  Locked<LogStore> app_log;
  Locked<std::shared_ptr<core::ServerState>> server_handle;  // null while no simulated server runs
  Locked<core::ConnectionStatus> status{core::ConnectionStatus{core::ConnectionState::Disconnected, "Not connected"}};
  // The running session's handle, statistics, write queues and variables.
  LiveSession live;
  Locked<std::shared_ptr<McpServerHandle>> mcp_server;
  Locked<std::optional<RecordingBuffer>> recording;  // empty unless a recording is open
  Locked<std::shared_ptr<ReplayEngine>> replay;      // null unless a playback was started
};

}  // namespace korvidane::host
