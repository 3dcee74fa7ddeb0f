#include "io/mqtt/settings.hpp"

#include <algorithm>
#include <limits>

#include "core/session_config.hpp"

namespace korvidane::io::mqtt {

namespace {

constexpr const char* kDefaultVersion = "3.1.1";
constexpr const char* kDefaultFormat = "Json";

// An integer inside the signed 64-bit range, clamped to 0..max.
std::uint64_t clamped(const core::JsonValue& s, std::string_view key, std::uint64_t fallback, std::uint64_t max) {
  auto v = core::json_setting_i64(s, key);
  if (!v) return fallback;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0)), max);
}

}  // namespace

MqttSettings MqttSettings::read(const core::JsonValue& s) {
  MqttSettings m;  // its members start at the defaults
  m.version = parse_protocol_version(core::json_setting_str(s, "protocolVersion").value_or(kDefaultVersion));
  m.client_id = core::json_setting_str(s, "clientId").value_or("");
  m.username = core::json_setting_str(s, "username").value_or("");
  m.password = core::json_setting_str(s, "password").value_or("");
  m.clean_session = core::json_setting_bool(s, "cleanSession").value_or(m.clean_session);
  m.keep_alive = static_cast<std::uint16_t>(clamped(s, "keepAliveSecs", m.keep_alive, 65535));
  m.qos = static_cast<std::uint8_t>(clamped(s, "qos", m.qos, 2));
  // The settings form offers QoS as the texts "0", "1" and "2": a chosen level
  // arrives as text and must not fall back to 0.
  if (auto text = core::json_setting_str(s, "qos");
      text && text->size() == 1 && (*text)[0] >= '0' && (*text)[0] <= '2') {
    m.qos = static_cast<std::uint8_t>((*text)[0] - '0');
  }
  m.retain = core::json_setting_bool(s, "retain").value_or(m.retain);
  m.format = parse_payload_format(core::json_setting_str(s, "payloadFormat").value_or(kDefaultFormat));
  m.allow_anonymous = core::json_setting_bool(s, "allowAnonymous").value_or(m.allow_anonymous);
  return m;
}

core::JsonValue MqttSettings::default_value(std::string_view key) {
  const MqttSettings d;
  if (key == "protocolVersion") return kDefaultVersion;
  if (key == "clientId" || key == "username" || key == "password") return "";
  if (key == "cleanSession") return d.clean_session;
  if (key == "keepAliveSecs") return static_cast<std::uint64_t>(d.keep_alive);
  if (key == "qos") return static_cast<std::uint64_t>(d.qos);
  if (key == "retain") return d.retain;
  if (key == "payloadFormat") return kDefaultFormat;
  if (key == "allowAnonymous") return d.allow_anonymous;
  return core::JsonValue();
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
