#pragma once
// The connect flow: settings, endpoint URL, HEL/ACK, the secure channel and the
// activated session, shared by the live session and the browse command.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "io/opc-ua/channel.hpp"
#include "io/opc-ua/session.hpp"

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
  std::string security_policy = "None";  // the setting's text
  std::string security_mode = "SignAndEncrypt";
  std::string hostname = "127.0.0.1";  // for a secured policy's discovery link
  std::uint16_t port = 4840;
  bool subscribe = false;
  double publishing_interval_ms = 500;
};

/// The endpoint URL: `endpointUrl` when set, else from the WebSocket endpoint
/// or the TCP host and port.
std::string opc_endpoint_url(const core::SessionConfig& config);
ConnectSettings read_connect_settings(const core::SessionConfig& config);

/// True when the policy text selects the unsecured channel without parsing.
bool is_policy_none(std::string_view text);

/// Connects over `comm`: channel, secure channel, session "name".
boost::asio::awaitable<Result<OpcUaClient>> connect_client(core::CommPtr comm, const ConnectSettings& settings,
                                                           std::string_view session_name);

/// Sends CloseSession and CLO (within a short time limit) and closes the link.
boost::asio::awaitable<void> close_client(OpcUaClient client);

}  // namespace korvidane::io::opcua
