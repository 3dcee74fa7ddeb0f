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
  MqttSettings m;  // its members start at the defaults
  auto text = [&](const core::Setting<const char*>& setting) {
    return core::json_setting_str(s, setting.key).value_or(setting.default_value);
  };
  auto flag = [&](const core::Setting<bool>& setting) {
    return core::json_setting_bool(s, setting.key).value_or(setting.default_value);
  };
  auto number = [&](const core::Setting<std::uint64_t>& setting) {
    return clamped(s, setting.key, setting.default_value, static_cast<std::uint64_t>(setting.max));
  };
  m.version = parse_protocol_version(text(kProtocolVersion));
  m.client_id = text(kClientId);
  m.username = text(kUsername);
  m.password = text(kPassword);
  m.clean_session = flag(kCleanSession);
  m.keep_alive = static_cast<std::uint16_t>(number(kKeepAliveSecs));
  m.qos = static_cast<std::uint8_t>(number(kQos));
  // The settings form offers QoS as the texts "0", "1" and "2": a chosen level
  // arrives as text and must not fall back to 0.
  if (auto level = core::json_setting_str(s, kQos.key);
      level && level->size() == 1 && (*level)[0] >= '0' && (*level)[0] <= '2') {
    m.qos = static_cast<std::uint8_t>((*level)[0] - '0');
  }
  m.retain = flag(kRetain);
  m.format = parse_payload_format(text(kPayloadFormat));
  m.allow_anonymous = flag(kAllowAnonymous);
  return m;
}

core::JsonValue MqttSettings::default_value(std::string_view key) {
  return core::default_of(key, kProtocolVersion, kClientId, kUsername, kPassword, kCleanSession, kKeepAliveSecs, kQos,
                          kRetain, kPayloadFormat, kAllowAnonymous);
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
