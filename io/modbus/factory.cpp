/*
 * Describes the driver to the host and turns a stored configuration into a running client session
 * or server handler. Both client builders follow the same path: read the settings, build a
 * ModbusClient over the given link, then move it into a ModbusSession together with the configured
 * variables. The stream builder picks the framing from the link type, while the datagram builder
 * first resolves the peer's address. Setting keys and defaults come from shared constants, so the
 * descriptor, the settings object and the builders agree on them.
 */
#include "io/modbus/factory.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io/modbus/server.hpp"
#include "io/modbus/session.hpp"
#include "io/modbus/settings.hpp"

namespace korvidane::io::modbus {

namespace asio = boost::asio;
using core::ECommType;
using core::FieldDescriptor;
using core::FieldType;

namespace {

struct DriverSettings {
  bool optimize_gaps;
  bool ignore_slave_id;
  std::size_t limit;
};

// A setting of the wrong JSON kind (a number as text, a negative number, a
// fraction) counts as missing and takes its default.
std::uint64_t setting_u64(const core::JsonValue& s, std::string_view key, std::uint64_t fallback) {
  auto v = core::json_setting_i64(s, key);
  if (!v || *v < 0) {
    // A negative number is not stored as unsigned and falls through to the fallback. A value too
    // large for a signed 64-bit integer can only be returned from here.
    if (s.is_object()) {
      auto it = s.find(std::string(key));
      if (it != s.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    }
    return fallback;
  }
  return static_cast<std::uint64_t>(*v);
}

DriverSettings driver_settings(const core::SessionConfig& c) {
  DriverSettings d;
  d.optimize_gaps = core::json_setting_bool(c.settings, kOptimizeGaps.key).value_or(kOptimizeGaps.default_value);
  d.ignore_slave_id = core::json_setting_bool(c.settings, kIgnoreSlaveId.key).value_or(kIgnoreSlaveId.default_value);
  std::uint64_t n = setting_u64(c.settings, kConcurrentRequests.key, kConcurrentRequests.default_value);
  // The clamp runs in 64 bits before the narrowing cast, so a huge value ends at the maximum
  // instead of wrapping. A configured 0 becomes 1, since a window of no requests could never make
  // progress; -5 has already been replaced by the default.
  d.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, kConcurrentRequestsReadMax));
  return d;
}

}  // namespace

core::IoDescriptor modbus_descriptor() {
  core::IoDescriptor d;
  d.name = "Modbus";
  d.io_type = core::EIoSystemType::Plc;
  d.settings_view_id = "io.modbus.settings";
  d.default_comm_type = ECommType::TcpClient;
  d.supported_comm_types = {ECommType::TcpClient, ECommType::TcpServer, ECommType::Udp, ECommType::Serial,
                            ECommType::WebSerial};
  // The bounds follow the protocol's widths: one byte for the unit id, 16 bits for the address,
  // and bits 0 to 15 within a 16-bit register.
  d.variable_fields = {
      FieldDescriptor("ModbusSlaveId", "Slave", FieldType::make_integer(0, 255)),
      FieldDescriptor("ModbusArea", "Area",
                      FieldType::make_dropdown({"Coil", "DiscreteInput", "HoldingRegister", "InputRegister"})),
      FieldDescriptor("ModbusAddress", "Address", FieldType::make_integer(0, 65535)),
      FieldDescriptor("ModbusBit", "Bit", FieldType::make_integer(0, 15)),
  };
  d.settings_fields = {
      core::setting_field(kOptimizeGaps, "Optimize gaps"),
      core::setting_field(kIgnoreSlaveId, "Ignore slave id"),
      core::setting_field(kConcurrentRequests, "Concurrent requests"),
  };
  d.tabs = {core::TabItem{"Clone", "I/O", "io.modbus.clone", "korvidane-icon-Tab-Clone"}};
  return d;
}

std::unique_ptr<core::IoSystem> SystemModbusFactory::create() const { return std::make_unique<SystemModbus>(); }

asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemModbusFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  // TcpClient and TcpServer keep this default, as does any link type not tested below. On serial
  // links only the exact text "Ascii" selects ASCII; every other value, "ascii" included, gives
  // RTU.
  ModbusFraming framing = ModbusFraming::MbapStream;
  if (config.comm_type == ECommType::Udp)
    framing = ModbusFraming::MbapDatagram;
  else if (config.comm_type == ECommType::Serial || config.comm_type == ECommType::WebSerial)
    framing =
        core::json_setting_str(config.settings, kCommSerialType.key).value_or(kCommSerialType.default_value) == "Ascii"
            ? ModbusFraming::Ascii
            : ModbusFraming::Rtu;
  auto s = driver_settings(config);
  // Ownership of the link passes to the client here and on to the session below, so comm must not
  // be used after this line.
  ModbusClient client(std::move(comm), framing, core::MessageLog());
  co_return std::make_unique<ModbusSession>(std::move(client), modbus_variables_from_defs(config.variables),
                                            s.optimize_gaps, s.ignore_slave_id, s.limit);
}

asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemModbusFactory::build_datagram_session(
    core::DatagramTransportPtr transport, const core::SessionConfig& config) const {
  std::string host = core::json_setting_str(config.connection, "hostname").value_or("127.0.0.1");
  std::uint64_t port = setting_u64(config.connection, "port", kCommNetPort.default_value);
  // This coroutine suspends while resolving and reads config again afterwards, so the caller must
  // keep config alive until the awaitable has finished.
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // redirect_error puts a failed lookup into ec instead of throwing, which lets it be returned as
  // an ordinary IoError naming host and port.
  auto found =
      co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(core::IoError::other(fmt::format("resolve {}:{}: {}", host, port, ec.message())));
  if (found.empty()) co_return std::unexpected(core::IoError::other(fmt::format("no address for {}:{}", host, port)));
  // Only the first resolved address is used; later ones are not tried if that peer stays silent.
  auto ep = found.begin()->endpoint();
  core::DatagramEndpoint peer = core::IpEndpoint{ep.address(), ep.port()};
  // At least 1 ms, so a configured 0 does not give a wait that expires at once.
  std::uint64_t timeout =
      std::max<std::uint64_t>(setting_u64(config.settings, kTimeoutMs.key, kTimeoutMs.default_value), 1);
  // Capped before the cast to 32 bits: 4294967296 becomes 1000, where a bare cast would give 0. A
  // configured 0 is kept.
  auto retries = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(setting_u64(config.settings, kRetries.key, kRetries.default_value), 1000));
  auto s = driver_settings(config);
  ModbusClient client(std::move(transport), peer, std::chrono::milliseconds(timeout), retries, core::MessageLog());
  co_return std::make_unique<ModbusSession>(std::move(client), modbus_variables_from_defs(config.variables),
                                            s.optimize_gaps, s.ignore_slave_id, s.limit);
}

std::expected<core::ServerHandlerPtr, core::IoError> SystemModbusFactory::build_server(
    const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const {
  // Of the driver settings only this one matters to the server; gap optimizing and the request
  // limit concern the client's reads. The state is shared with the caller.
  bool ignore = core::json_setting_bool(config.settings, kIgnoreSlaveId.key).value_or(kIgnoreSlaveId.default_value);
  return std::make_shared<ModbusServer>(modbus_variables_from_defs(config.variables), ignore, std::move(state));
}

SystemModbus::SystemModbus() : core::DescribedSystem(modbus_descriptor()) {
  set(core::kCommTypeKey, "TcpClient");
  set(core::kCommNetHostnameKey, "");
  core::set_defaults(*this, kCommSerialType, kCommNetPort, kOptimizeGaps, kConcurrentRequests, kIgnoreSlaveId);
}

}  // namespace korvidane::io::modbus
