#pragma once
// The raw Ethernet transport: payloads in Ethernet frames between one adapter and
// its segment, through libpcap. The stream mode (open) talks to one peer MAC; the
// datagram mode (open_datagram) to any station, addressed by MAC.
//
// Register CommEtherFactory only when pcap_available() is true.

#include <expected>
#include <string_view>

#include "core/comm.hpp"

namespace korvidane::comm::ether {

// True when libpcap ("libpcap.so.0.8") can be loaded; probed once per process.
bool pcap_available();

class CommEtherFactory final : public core::CommFactory {
 public:
  core::ECommType comm_type() const override { return core::ECommType::RawEther; }
  std::string_view view_id() const override { return "comm.ether"; }
  bool is_server() const override { return false; }
  bool is_datagram() const override { return true; }
  // Built and tested, but no driver of this host runs a session over it yet.
  bool runs_on_this_host() const override { return false; }
  // {"network_device": "", "mac": "00:00:00:00:00:00", "local_mac": "00:00:00:00:00:00"}
  core::JsonValue default_settings(std::string_view io_name) const override;
  std::expected<core::CommConnectorPtr, core::CommError> create_connector(const core::JsonValue& settings,
                                                                          core::MessageLog log) const override;
};

}  // namespace korvidane::comm::ether
