#pragma once
// The host's side of the session engine: a write source over the application
// state's queues, and the run of a session with the host's sink
// (host/live/host_sink.hpp).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/session_engine.hpp"
#include "core/signal_program.hpp"
#include "core/stop_signal.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

class HostWriteSource final : public core::WriteSource {
 public:
  explicit HostWriteSource(HostContext ctx) : ctx_(std::move(ctx)) {}
  boost::asio::awaitable<std::vector<core::WriteItem>> take_writes() override;
  boost::asio::awaitable<std::vector<core::MemoryWriteItem>> take_memory_writes() override;

 private:
  HostContext ctx_;
};

// Runs the session until `stop` fires (success) or a cycle fails (its text).
boost::asio::awaitable<std::expected<void, std::string>> run_session_engine(
    std::chrono::nanoseconds poll_period, HostContext ctx, core::ProtocolSession& session, core::StopSignal stop,
    std::optional<core::SignalProgram> signal_program);

}  // namespace korvidane::host
