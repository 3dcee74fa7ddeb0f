#pragma once
// The UDP transport. Stream mode (open): a socket connected to one peer, used as a
// Comm, each read one datagram and each write one datagram. Datagram mode
// (open_datagram): an unconnected socket that may broadcast, used as a
// DatagramTransport with a receive time-out; it takes datagrams only from the
// configured peer. Every socket is IPv4, bound to 0.0.0.0 with a port of the system's
// choice.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "core/connection.hpp"
#include "core/datagram.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/message_log.hpp"

namespace korvidane::comm::udp {

class CommUdpFactory final : public core::CommFactory {
 public:
  core::ECommType comm_type() const override { return core::ECommType::Udp; }
  std::string_view view_id() const override { return "comm.udp"; }
  bool is_server() const override { return false; }
  bool is_datagram() const override { return true; }
  /// {"hostname": "127.0.0.1", "port": 48898 for "ADS", 3001 for "Barcode", else 502}.
  core::JsonValue default_settings(std::string_view io_name) const override;
  std::expected<core::CommConnectorPtr, core::CommError> create_connector(const core::JsonValue& settings,
                                                                          core::MessageLog log) const override;
};

class CommUdpConnector final : public core::CommConnector {
 public:
  CommUdpConnector(std::string hostname, std::uint16_t port, core::MessageLog log)
      : hostname_(std::move(hostname)), port_(port), log_(std::move(log)) {}

  /// Stream mode; logs "UDP connected to: host:port".
  boost::asio::awaitable<std::expected<core::CommPtr, core::CommError>> open() override;

  /// Datagram mode; logs "UDP datagram bound for peer host:port". A name that does not
  /// resolve does not fail the open: the driver resolves its peer itself.
  boost::asio::awaitable<std::expected<core::DatagramTransportPtr, core::CommError>> open_datagram() override;

 private:
  std::string hostname_;
  std::uint16_t port_;
  core::MessageLog log_;
};

}  // namespace korvidane::comm::udp
