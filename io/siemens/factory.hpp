#pragma once
// The S7 driver's descriptor and settings object.

#include "core/io.hpp"

namespace korvidane::io::siemens {

class SystemSiemensFactory final : public core::IoFactory {
public:
    core::EIoSystemType io_type() const override { return core::EIoSystemType::Plc; }
    std::string_view name() const override { return "Siemens S7"; }
    std::string_view settings_view_id() const override { return "io.siemens.settings"; }
    core::ECommType default_comm_type() const override { return core::ECommType::TcpClient; }
    std::vector<core::ECommType> supported_comm_types() const override;
    std::unique_ptr<core::IoSystem> create() const override;
    std::vector<core::FieldDescriptor> variable_fields() const override;
    std::vector<core::FieldDescriptor> settings_fields() const override;

    boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
        core::CommPtr comm, const core::SessionConfig& config) const override;
    boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_datagram_session(
        core::DatagramTransportPtr transport, const core::SessionConfig& config) const override;
    std::expected<core::ServerHandlerPtr, core::IoError> build_server(
        const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const override;
};

class SystemSiemens final : public core::IoSystem {
public:
    SystemSiemens();
    std::string_view name() const override { return "Siemens S7"; }
    core::EIoSystemType io_type() const override { return core::EIoSystemType::Plc; }
    std::string_view settings_view_id() const override { return "io.siemens.settings"; }
};

}  // namespace korvidane::io::siemens
