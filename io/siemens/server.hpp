#pragma once
// SiemensServer: the simulated S7 controller, over ISO-on-TCP (one task per
// client) and over class 4 on raw Ethernet (one loop for every peer).

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "io/siemens/address.hpp"
#include "io/siemens/responder.hpp"

namespace korvidane::io::siemens {

class SiemensServer final : public core::ServerHandler {
 public:
  SiemensServer(std::vector<S7Address> addresses, CpuType cpu, std::shared_ptr<core::ServerState> state);

  boost::asio::awaitable<void> serve_client(core::CommPtr comm, bool internal) override;

  bool expects_requests() const override { return true; }
  boost::asio::awaitable<void> serve_datagram(core::DatagramTransportPtr transport) override;
  std::vector<core::PollValue> poll() override;
  std::expected<void, core::IoError> write(std::string_view name, const core::JsonValue& value) override;

  S7ServerMemory& memory() { return *memory_; }
  CpuType cpu() const { return cpu_; }
  core::ServerState& state() { return *state_; }

  // One TPKT frame in, the reply frame to send (empty for none). Counts and
  // logs the request unless `internal`.
  // `valid`, when given, is set to whether the frame was a request the server
  // takes (answered, or not only because replies are switched off).
  Bytes handle_frame(std::span<const std::uint8_t> frame, bool internal, S7ClientState& client,
                     bool* valid = nullptr);

 private:
  std::mutex poller_mutex_;
  S7Poller poller_;
  std::shared_ptr<S7ServerMemory> memory_;
  std::shared_ptr<core::ServerState> state_;
  CpuType cpu_;
};

}  // namespace korvidane::io::siemens
