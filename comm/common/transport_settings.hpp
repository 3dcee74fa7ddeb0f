#pragma once
// Settings shared by the network transports: a host name and a port.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/session_config.hpp"

namespace korvidane::comm::tcp {

struct HostPort {
  std::string hostname;  // as configured: no trimming, no check
  std::uint16_t port = 0;
};

/// "'<key>' out of range: <value>"
core::CommError out_of_range(std::string_view key, std::int64_t value);

/// "port": a JSON integer 0..65535, else "'port' is required" / "'port' out of range: v".
std::expected<std::uint16_t, core::CommError> require_port(const core::CommSettings& settings);

/// "hostname" first (a text, else "'hostname' is required"), then "port".
std::expected<HostPort, core::CommError> require_host_port(const core::CommSettings& settings);

/// The port a new connection of the driver `io_name` starts with on the TCP client
/// (client), TCP server (server) or UDP (udp) transport; the driver name is compared
/// whole and case-sensitively. 502 unless the driver has its own.
enum class PortRole : std::uint8_t { Client, Server, Udp };
std::uint16_t default_port(PortRole role, std::string_view io_name);

/// {"hostname": hostname, "port": port} with the port an unsigned JSON integer.
core::JsonValue host_port_settings(std::string_view hostname, std::uint16_t port);

/// The usual notation of a socket address: a.b.c.d:port or [v6]:port.
template <class Endpoint>
std::string endpoint_to_string(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace korvidane::comm::tcp
