#pragma once
// The MQTT driver's settings as the client session and the broker read them.

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "io/mqtt/packet.hpp"
#include "io/mqtt/payload.hpp"

namespace korvidane::io::mqtt {

struct MqttSettings {
  ProtocolVersion version = ProtocolVersion::V311;
  std::string client_id;  // as configured; the client sends "korvidane" for an empty one
  std::string username;   // as configured, untrimmed
  std::string password;
  bool clean_session = true;
  std::uint16_t keep_alive = 30;
  std::uint8_t qos = 0;
  bool retain = false;
  PayloadFormat format = PayloadFormat::Json;
  bool allow_anonymous = true;

  // A key of the wrong JSON kind counts as missing; keepAliveSecs and qos are
  // limited to 0..65535 and 0..2, a negative value counting as 0.
  static MqttSettings read(const core::JsonValue& settings);

  // The value read() takes for `key` when the settings lack it, in the JSON
  // form the settings hold it (null for a key it does not read).
  static core::JsonValue default_value(std::string_view key);
};

// Blanks at both ends removed, as the client does before sending a login.
std::string trim_login(std::string_view text);

}  // namespace korvidane::io::mqtt
