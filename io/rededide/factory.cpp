/*
 * Describes the driver to the host and builds its two ends. A session plays the host and connects
 * over a comm that the caller has already made; a server plays the device. The session's result,
 * value or error, goes back to the caller unchanged.
 */
#include "io/rededide/factory.hpp"

#include "io/rededide/line.hpp"
#include "io/rededide/server.hpp"
#include "io/rededide/session.hpp"

namespace korvidane::io::rededide {

using core::ECommType;

core::IoDescriptor rededide_descriptor() {
  core::IoDescriptor d;
  d.name = "ReDedide";
  d.io_type = core::EIoSystemType::Field;
  d.settings_view_id = "io.rededide.settings";
  d.default_comm_type = ECommType::TcpClient;
  d.supported_comm_types = {ECommType::TcpClient, ECommType::TcpServer, ECommType::Serial,    ECommType::WebSerial,
                            ECommType::WebSocket, ECommType::WsServer,  ECommType::Bluetooth, ECommType::NamedPipe};
  // A client's message carries at most one whole line and its end.
  d.ws_max_message = kMaxLine + 2;
  return d;
}

boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemReDedideFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  co_return co_await ReDedideSession::connect(std::move(comm), config);
}

// Takes no comm: links come later, one for each serve_client call. The server must live in a
// shared_ptr, since serve_client calls shared_from_this.
std::expected<core::ServerHandlerPtr, core::IoError> SystemReDedideFactory::build_server(
    const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const {
  return std::make_shared<ReDedideServer>(config, std::move(state));
}

}  // namespace korvidane::io::rededide
