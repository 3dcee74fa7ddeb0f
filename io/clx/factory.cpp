#include "io/clx/factory.hpp"

#include "io/clx/server.hpp"
#include "io/clx/session.hpp"

namespace korvidane::io::clx {

using core::ECommType;
using core::FieldDescriptor;
using core::FieldType;

std::vector<ECommType> SystemClxFactory::supported_comm_types() const {
    return {ECommType::TcpClient, ECommType::TcpServer};
}

std::unique_ptr<core::IoSystem> SystemClxFactory::create() const { return std::make_unique<SystemClx>(); }

std::vector<FieldDescriptor> SystemClxFactory::variable_fields() const {
    return {FieldDescriptor("ClxPath", "Tag", FieldType::make_string())};
}

std::vector<FieldDescriptor> SystemClxFactory::settings_fields() const {
    return {
        FieldDescriptor("routePath", "Route path", FieldType::make_string()),
        FieldDescriptor("connected", "Connected", FieldType::make_bool()),
        FieldDescriptor("batch", "Batch reads", FieldType::make_bool()),
    };
}

boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemClxFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
    co_return co_await connect_clx(std::move(comm), config);
}

std::expected<core::ServerHandlerPtr, core::IoError> SystemClxFactory::build_server(
    const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const {
    return std::make_shared<ClxServer>(parse_clx_variables(config.variables), std::move(state));
}

SystemClx::SystemClx() {
    set("commNetHostname", "");
    set("commNetPort", 44818u);
    set("routePath", "1,0");
    set("connected", true);
    set("batch", true);
}

}  // namespace korvidane::io::clx
