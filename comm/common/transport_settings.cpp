/*
 * Turns connection settings into a checked host name and port, and back into JSON, and finds the
 * port a driver starts with. The first check that fails ends the reading, and its error goes to
 * the caller unchanged.
 */
#include "comm/common/transport_settings.hpp"

#include <fmt/core.h>

namespace korvidane::comm::tcp {

core::CommError out_of_range(std::string_view key, std::int64_t value) {
  return core::CommError::invalid_setting(fmt::format("'{}' out of range: {}", key, value));
}

std::expected<std::uint16_t, core::CommError> require_port(const core::CommSettings& settings) {
  const auto port = settings.get_i64("port");
  if (!port) return std::unexpected(core::CommError::invalid_setting("'port' is required"));
  // Checked before the narrowing cast, which would turn 65536 into port 0 without a word. Port 0
  // itself passes.
  if (*port < 0 || *port > 65535) return std::unexpected(out_of_range("port", *port));
  return static_cast<std::uint16_t>(*port);
}

std::expected<HostPort, core::CommError> require_host_port(const core::CommSettings& settings) {
  // The host name is read first, so settings that lack both values report the host name.
  auto hostname = settings.require_str("hostname");
  if (!hostname) return std::unexpected(hostname.error());
  auto port = require_port(settings);
  if (!port) return std::unexpected(port.error());
  return HostPort{std::move(*hostname), *port};
}

namespace {

struct DriverPort {
  std::string_view io_name;
  std::uint16_t client;
  std::uint16_t server;
  std::uint16_t udp;
};

// Drivers whose devices listen elsewhere than on 502.
constexpr DriverPort kDriverPorts[] = {
    {"Siemens S7", 102, 102, 502},
    {"Siemens S7 Plus", 102, 102, 502},
    {"ADS", 48898, 502, 48898},
    {"Barcode", 3001, 502, 3001},
};

}  // namespace

std::uint16_t default_port(PortRole role, std::string_view io_name) {
  // An exact match picks the row and the role picks the column: "ADS" gives 48898 as Client but
  // 502 as Server. A name without a row falls through to 502.
  for (const auto& row : kDriverPorts) {
    if (row.io_name != io_name) continue;
    switch (role) {
      case PortRole::Client: return row.client;
      case PortRole::Server: return row.server;
      case PortRole::Udp: return row.udp;
    }
  }
  return 502;
}

core::JsonValue host_port_settings(std::string_view hostname, std::uint16_t port) {
  core::JsonValue settings = core::JsonValue::object();
  settings["hostname"] = std::string(hostname);
  settings["port"] = static_cast<std::uint64_t>(port);
  return settings;
}

}  // namespace korvidane::comm::tcp
