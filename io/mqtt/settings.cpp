#include "io/mqtt/settings.hpp"

#include <algorithm>
#include <limits>

#include "core/session_config.hpp"

namespace korvidane::io::mqtt {

namespace {

// An integer inside the signed 64-bit range, clamped to 0..max.
std::uint64_t clamped(const core::JsonValue& s, std::string_view key, std::uint64_t fallback, std::uint64_t max) {
  auto v = core::json_setting_i64(s, key);
  if (!v) return fallback;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0)), max);
}

}  // namespace

MqttSettings MqttSettings::read(const core::JsonValue& s) {
  MqttSettings m;
  m.version = parse_protocol_version(core::json_setting_str(s, "protocolVersion").value_or("3.1.1"));
  m.client_id = core::json_setting_str(s, "clientId").value_or("");
  m.username = core::json_setting_str(s, "username").value_or("");
  m.password = core::json_setting_str(s, "password").value_or("");
  m.clean_session = core::json_setting_bool(s, "cleanSession").value_or(true);
  m.keep_alive = static_cast<std::uint16_t>(clamped(s, "keepAliveSecs", 30, 65535));
  m.qos = static_cast<std::uint8_t>(clamped(s, "qos", 0, 2));
  m.retain = core::json_setting_bool(s, "retain").value_or(false);
  m.format = parse_payload_format(core::json_setting_str(s, "payloadFormat").value_or("Json"));
  m.allow_anonymous = core::json_setting_bool(s, "allowAnonymous").value_or(true);
  return m;
}

std::string trim_login(std::string_view text) {
  auto blank = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace korvidane::io::mqtt
