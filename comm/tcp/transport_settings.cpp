/*
 * Reads a hostname and port out of a transport's settings and builds the same pair back as JSON; a
 * refused value comes back as an error result.
 */
#include "comm/tcp/transport_settings.hpp"

#include <fmt/core.h>

namespace korvidane::comm::tcp {

core::CommError out_of_range(std::string_view key, std::int64_t value) {
    return core::CommError::invalid_setting(fmt::format("'{}' out of range: {}", key, value));
}

std::expected<std::uint16_t, core::CommError> require_port(const core::CommSettings& settings) {
    const auto port = settings.get_i64("port");
    // A port that is not a number lands here too: the string "502" is reported as required, not as
    // out of range.
    if (!port) return std::unexpected(core::CommError::invalid_setting("'port' is required"));
    // Checked before the cast, which would turn 70000 into 4464; 0 passes.
    if (*port < 0 || *port > 65535) return std::unexpected(out_of_range("port", *port));
    return static_cast<std::uint16_t>(*port);
}

std::expected<HostPort, core::CommError> require_host_port(const core::CommSettings& settings) {
    // The hostname is checked first, so its error wins when both are bad.
    auto hostname = settings.require_str("hostname");
    if (!hostname) return std::unexpected(hostname.error());
    auto port = require_port(settings);
    if (!port) return std::unexpected(port.error());
    return HostPort{std::move(*hostname), *port};
}

core::JsonValue host_port_settings(std::string_view hostname, std::uint16_t port) {
    core::JsonValue settings = core::JsonValue::object();
    settings["hostname"] = std::string(hostname);
    settings["port"] = static_cast<std::uint64_t>(port);
    return settings;
}

}  // namespace korvidane::comm::tcp
