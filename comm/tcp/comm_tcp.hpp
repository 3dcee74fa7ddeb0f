#pragma once
// The TCP transports: the client (connects to "hostname":"port") and the server (a
// listener that hands out one CommTcp per accepted client). Both links follow the
// byte-stream rules of StreamComm.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "core/connection.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/message_log.hpp"

namespace korvidane::comm::tcp {

class CommTcpClientFactory final : public core::CommFactory {
 public:
  core::ECommType comm_type() const override { return core::ECommType::TcpClient; }
  std::string_view view_id() const override { return "comm.tcp.client"; }
  bool is_server() const override { return false; }
  /// {"hostname": "127.0.0.1", "port": 102 | 48898 | 3001 | 502 by driver name}.
  core::JsonValue default_settings(std::string_view io_name) const override;
  std::expected<core::CommConnectorPtr, core::CommError> create_connector(const core::JsonValue& settings,
                                                                          core::MessageLog log) const override;
};

class CommTcpClientConnector final : public core::CommConnector {
 public:
  CommTcpClientConnector(std::string hostname, std::uint16_t port, core::MessageLog log)
      : hostname_(std::move(hostname)), port_(port), log_(std::move(log)) {}

  /// Tries every address of the name in turn; logs "TCP Client connected to: host:port".
  boost::asio::awaitable<std::expected<core::CommPtr, core::CommError>> open() override;

  const std::string& hostname() const { return hostname_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string hostname_;
  std::uint16_t port_;
  core::MessageLog log_;
};

class CommTcpServerFactory final : public core::CommFactory {
 public:
  core::ECommType comm_type() const override { return core::ECommType::TcpServer; }
  std::string_view view_id() const override { return "comm.tcp.server"; }
  bool is_server() const override { return true; }
  /// {"hostname": "0.0.0.0", "port": 102 for the Siemens drivers, else 502}.
  core::JsonValue default_settings(std::string_view io_name) const override;
  /// Always fails: the host binds the listener through bind.
  std::expected<core::CommConnectorPtr, core::CommError> create_connector(const core::JsonValue& settings,
                                                                          core::MessageLog log) const override;
  /// CommTcpServerConnector::bind.
  boost::asio::awaitable<std::expected<std::unique_ptr<core::CommServerConnector>, core::CommError>> bind(
      std::string hostname, std::uint16_t port, core::MessageLog log) const override;
};

class CommTcpServerConnector final : public core::CommServerConnector {
 public:
  /// Listens on `hostname` (the connection's "hostname" setting, "0.0.0.0" for every
  /// interface) at `port`; logs "TCP Server listening on :port". A failure is an Io
  /// error with the socket's text (for example the port is in use).
  static boost::asio::awaitable<std::expected<std::unique_ptr<CommTcpServerConnector>, core::CommError>> bind(
      std::string hostname, std::uint16_t port, core::MessageLog log);

  ~CommTcpServerConnector() override;

  /// Waits for the next client; logs "TCP Client connected: peer-address". A failure
  /// leaves the listener usable.
  boost::asio::awaitable<std::expected<core::CommPtr, core::CommError>> accept() override;
  /// Accepts straight into `client_executor`: the client's socket is bound to it.
  boost::asio::awaitable<std::expected<core::CommPtr, core::CommError>> accept_on(
      boost::asio::any_io_executor client_executor) override;

  /// The port the listener is bound to (the system's choice when 0 was asked for).
  std::uint16_t local_port() const;

  struct Listener;
  CommTcpServerConnector(std::unique_ptr<Listener> listener, core::MessageLog log);

 private:
  std::unique_ptr<Listener> listener_;
  core::MessageLog log_;
};

}  // namespace korvidane::comm::tcp
