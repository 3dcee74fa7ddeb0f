#pragma once
// The MQTT driver's descriptor and settings object.

#include "core/io.hpp"

namespace korvidane::io::mqtt {

class SystemMqttFactory final : public core::IoFactory {
public:
    core::EIoSystemType io_type() const override { return core::EIoSystemType::Field; }
    std::string_view name() const override { return "MQTT"; }
    std::string_view settings_view_id() const override { return "io.mqtt.settings"; }
    core::ECommType default_comm_type() const override { return core::ECommType::TcpClient; }
    std::vector<core::ECommType> supported_comm_types() const override;
    std::unique_ptr<core::IoSystem> create() const override;
    std::vector<core::FieldDescriptor> variable_fields() const override;
    std::vector<core::FieldDescriptor> settings_fields() const override;
    std::string_view ws_subprotocol() const override { return "mqtt"; }

    boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
        core::CommPtr comm, const core::SessionConfig& config) const override;
    std::expected<core::ServerHandlerPtr, core::IoError> build_server(
        const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const override;
};

class SystemMqtt final : public core::IoSystem {
public:
    std::string_view name() const override { return "MQTT"; }
    core::EIoSystemType io_type() const override { return core::EIoSystemType::Field; }
    std::string_view settings_view_id() const override { return "io.mqtt.settings"; }
};

}  // namespace korvidane::io::mqtt
