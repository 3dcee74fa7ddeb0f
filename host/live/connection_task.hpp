#pragma once
// The connection task: owns one live connection from start to stop. In client
// mode it opens the link, builds the driver's session and runs the engine,
// retrying every 5 s after a failure; in server mode (a serving transport) it
// runs the driver's simulated server for outside clients beside a loopback
// session over an in-memory pipe. Every step is reported in the connection
// status ("connection-state") and, in client mode, in the App Log.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/connection.hpp"
#include "core/kpi.hpp"
#include "core/registry.hpp"
#include "core/stop_signal.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

inline constexpr std::chrono::seconds kRetryWait{5};

// Stores the status, then emits "connection-state" (a failed emit is ignored).
void set_connection_status(const HostContext& ctx, core::ConnectionState state, std::string detail);

// True when `stop` fired before `duration` passed.
boost::asio::awaitable<bool> wait_or_stop(std::chrono::nanoseconds duration, core::StopSignal stop);

// The poll period a connection runs with, as whole seconds and nanoseconds:
// that holds every millisecond count a connection can name, where one count of
// nanoseconds ends at about 292 years.
struct PollPeriod {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below one second

  std::uint64_t ms() const { return seconds * 1000 + nanos / 1'000'000; }
  // The wait between cycles: the period, or the longest wait a clock can take
  // when the period is longer (a timer then expires at the clock's end).
  std::chrono::nanoseconds wait() const;
};

// Never below 20 ms.
PollPeriod session_poll_period(std::uint64_t poll_period_ms);

// The task body: finds the driver and the transport in the context's registry
// and runs server mode when the transport serves. Ends after it has set the
// status Disconnected "Disconnected".
boost::asio::awaitable<void> run_connection(HostContext ctx, core::PollConfig config, core::StopSignal stop);

}  // namespace korvidane::host
