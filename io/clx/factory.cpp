/*
 * Describes the CLX driver to the host and builds its parts: a settings object, a client session
 * over a link, or a simulated controller. SystemClx starts from the same descriptor the factory
 * carries. The settings listed there are the ones connect_clx reads when a session is built.
 */
#include "io/clx/factory.hpp"

#include "io/clx/server.hpp"
#include "io/clx/session.hpp"
#include "io/clx/settings.hpp"

namespace korvidane::io::clx {

using core::ECommType;
using core::FieldDescriptor;
using core::FieldType;

core::IoDescriptor clx_descriptor() {
  core::IoDescriptor d;
  d.name = "CLX";
  d.io_type = core::EIoSystemType::Plc;
  d.settings_view_id = "io.clx.settings";
  d.default_comm_type = ECommType::TcpClient;
  d.supported_comm_types = {ECommType::TcpClient, ECommType::TcpServer};
  d.variable_fields = {FieldDescriptor("ClxPath", "Tag", FieldType::make_string())};
  d.settings_fields = {
      core::setting_field(kRoutePath, "Route path"),
      core::setting_field(kConnected, "Connected"),
      core::setting_field(kBatch, "Batch reads"),
  };
  return d;
}

std::unique_ptr<core::IoSystem> SystemClxFactory::create() const { return std::make_unique<SystemClx>(); }

// Client and server links share one port; for other link types there is no default.
std::optional<std::uint16_t> SystemClxFactory::default_port(ECommType comm_type) const {
  if (comm_type == ECommType::TcpClient || comm_type == ECommType::TcpServer) return kEtherNetIpPort;
  return std::nullopt;
}

// config is held by reference until the coroutine ends, so it must outlive the returned awaitable.
boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemClxFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  co_return co_await connect_clx(std::move(comm), config);
}

// Returns no error of its own, and uses only the variables of config.
std::expected<core::ServerHandlerPtr, core::IoError> SystemClxFactory::build_server(
    const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const {
  return std::make_shared<ClxServer>(parse_clx_variables(config.variables), std::move(state));
}

SystemClx::SystemClx() : core::DescribedSystem(clx_descriptor()) {
  set(core::kCommNetHostnameKey, "");
  set(core::kCommNetPortKey, static_cast<unsigned>(kEtherNetIpPort));
  // The same three settings as in the descriptor: one added there needs its default here.
  core::set_defaults(*this, kRoutePath, kConnected, kBatch);
}

}  // namespace korvidane::io::clx
