#include "io/barcode/factory.hpp"

#include <boost/asio/this_coro.hpp>

#include "io/barcode/bindings.hpp"
#include "io/barcode/server.hpp"
#include "io/barcode/session.hpp"

namespace korvidane::io::barcode {

using core::ECommType;

core::IoDescriptor barcode_descriptor() {
  core::IoDescriptor d;
  d.name = "Barcode";
  d.io_type = core::EIoSystemType::Field;
  d.settings_view_id = "io.barcode.settings";
  d.default_comm_type = ECommType::TcpClient;
  // The server kinds run the simulated scanner; without them it could not be started.
  d.supported_comm_types = {ECommType::Serial,    ECommType::WebSerial, ECommType::TcpClient,
                            ECommType::WebSocket, ECommType::TcpServer, ECommType::WsServer};
  // A client of the simulated scanner only listens; what it may send is one line.
  d.ws_max_message = kLineLimit + 2;
  d.variable_fields = {core::FieldDescriptor("BarcodeMatch", "Match code", core::FieldType::make_string())};
  return d;
}

boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemBarcodeFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  const bool loopback = config.comm_type == ECommType::TcpServer || config.comm_type == ECommType::WsServer;
  co_return std::make_unique<BarcodeSession>(std::move(comm), co_await boost::asio::this_coro::executor, config,
                                             loopback);
}

std::expected<core::ServerHandlerPtr, core::IoError> SystemBarcodeFactory::build_server(
    const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const {
  return std::make_shared<BarcodeServer>(config, std::move(state));
}

}  // namespace korvidane::io::barcode
