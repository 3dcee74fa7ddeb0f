#pragma once
// The connect flow: settings, endpoint URL, HEL/ACK, the secure channel and the
// activated session, shared by the live session and the browse command.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "io/opc-ua/channel.hpp"
#include "io/opc-ua/client_certificate.hpp"
#include "io/opc-ua/security_policy.hpp"
#include "io/opc-ua/session.hpp"
#include "io/opc-ua/settings.hpp"

namespace korvidane::io::opcua {

/// The channel with its activated session.
struct OpcUaClient {
  std::unique_ptr<UaChannel> channel;
  Session session;
};

/// What the connect flow reads from the driver and transport settings.
struct ConnectSettings {
  std::string endpoint_url;
  Identity identity;
  std::string security_policy = kSecurityPolicy.default_value;  // the setting's text
  std::string security_mode = kSecurityMode.default_value;
  std::string hostname = "127.0.0.1";  // for a secured policy's discovery link
  std::uint16_t port = kOpcUaPort;
  core::ECommType comm_type = core::ECommType::TcpClient;
  core::JsonValue connection = core::JsonValue::object();  // the transport settings
  /// The client identity and the pinned server certificates; without one the
  /// identity lives in the process only and nothing is pinned.
  std::shared_ptr<ClientTrust> trust;
  bool subscribe = false;
  double publishing_interval_ms = 500;
};

/// The endpoint URL: `endpointUrl` when set, else from the WebSocket endpoint
/// or the TCP host and port.
std::string opc_endpoint_url(const core::SessionConfig& config);
ConnectSettings read_connect_settings(const core::SessionConfig& config);

/// True when the policy text selects the unsecured channel without parsing.
bool is_policy_none(std::string_view text);

/// The certificate of the server's endpoint with the selected policy and mode,
/// asked with GetEndpoints on a None channel over a second link of the
/// connection's own transport.
boost::asio::awaitable<Result<core::Bytes>> discover_server_certificate(const ConnectSettings& settings,
                                                                  const SecuritySelection& security);

/// Connects over `comm`: channel, secure channel, session "name".
boost::asio::awaitable<Result<OpcUaClient>> connect_client(core::CommPtr comm, const ConnectSettings& settings,
                                                           std::string_view session_name);

/// Sends CloseSession and CLO (within a short time limit) and closes the link.
boost::asio::awaitable<void> close_client(OpcUaClient client);

}  // namespace korvidane::io::opcua
