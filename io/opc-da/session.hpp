#pragma once
// The OPC DA session: the start (CLSID or ProgID, activation, one group, its
// items and the synchronous I/O interface), the read and write cycles, the
// pings that keep the server's objects alive, and the clean-up when it ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "io/opc-da/dcom.hpp"
#include "io/opc-da/opc.hpp"

namespace korvidane::io::opcda {

struct OpcDaItem {
  core::SharedName name;
  std::uint32_t server_handle = 0;
  std::uint16_t canonical_vt = 0;
};

// The CLSID named by the settings: `clsid` when set, else `progId` resolved
// through the server list; errors carry their phase.
boost::asio::awaitable<std::expected<Guid, core::IoError>> resolve_clsid(const core::JsonValue& driver_settings,
                                                                         const DcomSettings& dcom);
// The first steps of resolve_clsid that need no traffic: the parsed CLSID, or
// none when a ProgID must be resolved.
std::expected<std::optional<Guid>, core::IoError> configured_clsid(const core::JsonValue& driver_settings);

class OpcDaSession final : public core::ProtocolSession {
 public:
  struct Parts {
    DcomServer server;
    ObjectLedger group_refs;
    Guid server_ipid;
    std::uint32_t server_group = 0;
    Guid sync_ipid;
    std::vector<OpcDaItem> items;
    // Variables without an item id, or whose item the server refused: they
    // read "not polled" after the items.
    std::vector<core::LeftOutVariable> left_out;
    DcomSettings settings;
    std::chrono::milliseconds ping_period = Pinger::kPeriod;
  };
  explicit OpcDaSession(Parts parts);
  ~OpcDaSession() override;

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return ok_; }
  std::vector<core::LeftOutVariable> left_out() const override { return parts_.left_out; }
  const core::PollStats& poll_stats() const override { return stats_; }

 private:
  boost::asio::awaitable<void> keep_alive();

  Parts parts_;
  Pinger pinger_;
  core::PollStats stats_;
  bool ok_ = true;
};

// `ping_period` is the servers' 120 s everywhere but in tests.
boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> start_opc_da_session(
    const core::SessionConfig& config, std::chrono::milliseconds ping_period = Pinger::kPeriod);

// Gives back what a session holds on the server (group, references), bounded
// in time; runs detached on the connection's executor.
void release_in_background(OpcDaSession::Parts&& parts);

boost::asio::awaitable<std::expected<std::vector<std::string>, core::IoError>> opc_da_browse(
    const core::JsonValue& connection, const core::JsonValue& settings, const std::string& filter);

}  // namespace korvidane::io::opcda
