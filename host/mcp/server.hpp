#pragma once
// Starting and stopping the MCP server: applying a configuration (stop the
// running server, bind, start the accept loop), the start at program start,
// and the status the front end asks for.
//
// Applies never overlap: storing a configuration and applying it is one step
// under one lock, which the start-up autostart takes too, so the running server
// always matches the stored configuration of the last apply.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/stop_signal.hpp"
#include "host/mcp_config.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

class ClientLoops;

namespace mcp {
struct McpServerShared;
}

// The running server, kept in AppState::mcp_server.
struct McpServerHandle {
  core::StopSignal shutdown;  // ends the accept loop
  core::StopSignal done;      // fires once the accept loop has closed its listener
  std::shared_ptr<mcp::McpServerShared> shared;
  std::uint16_t port = 0;  // the port actually bound (port 0 asks for any free port)
  bool bindAll = false;

  std::uint32_t clients() const;
};

struct McpListenOptions {
  // How long a connection may wait between requests (from its opening or its last
  // reply to the first byte of its next request), and how long a request may take
  // to arrive once begun.
  std::chrono::milliseconds idle_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
};

// Binds 0.0.0.0 or 127.0.0.1 at `port` and starts the accept loop on `executor`,
// serving clients on `loops` (or on strands of `executor` when null). Fails with
// "could not bind MCP server on {host}:{port}: {reason}".
std::expected<std::shared_ptr<McpServerHandle>, std::string> start_mcp_server(
    const boost::asio::any_io_executor& executor, ClientLoops* loops, std::shared_ptr<AppState> state,
    const McpConfig& config, McpListenOptions options = {});

// Fires the server's shutdown, closes its client connections and waits until
// its accept loop has ended.
boost::asio::awaitable<void> stop_mcp_server(std::shared_ptr<McpServerHandle> handle);

// Stops the running server, if any, and starts one when `config` enables it.
// Callers hold the apply lock (mcp_set_config and the autostart do).
boost::asio::awaitable<std::expected<void, std::string>> apply_mcp_config(HostContext ctx, McpConfig config);

// mcp_set_config's body: stores the configuration, then applies it, under the
// apply lock. A store failure leaves the running server alone.
boost::asio::awaitable<std::expected<void, std::string>> set_mcp_config(HostContext ctx, McpConfig config);

// The start at program start: when the stored configuration enables the server,
// spawns a task on the runtime that applies it under the apply lock and writes
// "[korvidane] MCP server autostart failed: …" to standard error on failure.
void start_mcp_autostart(HostContext ctx);

// {"running", "port", "address", "clients"} as compact text.
std::string mcp_status_text(HostContext& ctx);

}  // namespace korvidane::host
