#pragma once
// Starting and stopping the one live connection: the bodies behind connect,
// connect_to_connection and disconnect.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/connection.hpp"
#include "core/kpi.hpp"
#include "host/live/connection_task.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

// Stops any running session, stores the variables and spawns the connection
// task; answers {Connecting, "Connecting…"} at once. Refuses a transport that
// the registry lacks or that does not run on this host with "transport {} is
// not available yet on this host", changing nothing. Starts never overlap: a
// second start waits for the first.
boost::asio::awaitable<std::expected<core::ConnectionStatus, std::string>> start_session(HostContext ctx,
                                                                                         core::PollConfig config);

// Fires the running task's stop signal and waits until the task has ended.
boost::asio::awaitable<void> stop_session(HostContext ctx);

// The body of disconnect: stops any running session, then stores and emits
// {Disconnected, "Disconnected"}, clears the active id, the latest values and
// the variables, and emits "active-connection" null. Never overlaps a start.
boost::asio::awaitable<core::ConnectionStatus> end_session(HostContext ctx);

// Emits "active-connection" with the id, or null.
void emit_active_connection(const HostContext& ctx, const std::optional<std::string>& id);

}  // namespace korvidane::host
