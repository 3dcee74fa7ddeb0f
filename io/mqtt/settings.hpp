#pragma once
// The MQTT driver's settings as the client session and the broker read them.

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/setting.hpp"
#include "io/mqtt/packet.hpp"
#include "io/mqtt/payload.hpp"

namespace korvidane::io::mqtt {

// Each key and default, declared once for the settings descriptor, the reader
// and a new connection's settings.
inline constexpr core::Setting<const char*> kProtocolVersion{"protocolVersion", "3.1.1"};
inline constexpr core::Setting<const char*> kClientId{"clientId", ""};
inline constexpr core::Setting<const char*> kUsername{"username", ""};
inline constexpr core::Setting<const char*> kPassword{"password", ""};
inline constexpr core::Setting<bool> kCleanSession{"cleanSession", true};
inline constexpr core::Setting<std::uint64_t> kKeepAliveSecs{"keepAliveSecs", 30, 0, 65535};
// Offered as a drop-down of "0", "1" and "2"; read as a number or that text.
inline constexpr core::Setting<std::uint64_t> kQos{"qos", 0, 0, 2};
inline constexpr core::Setting<bool> kRetain{"retain", false};
inline constexpr core::Setting<const char*> kPayloadFormat{"payloadFormat", "Json"};
// The broker's: whether a client may connect without a login.
inline constexpr core::Setting<bool> kAllowAnonymous{"allowAnonymous", true};

struct MqttSettings {
  // The parsed forms of kProtocolVersion's and kPayloadFormat's defaults.
  ProtocolVersion version = ProtocolVersion::V311;
  std::string client_id;  // as configured; the client sends "korvidane" for an empty one
  std::string username;   // as configured, untrimmed
  std::string password;
  bool clean_session = kCleanSession.default_value;
  std::uint16_t keep_alive = kKeepAliveSecs.default_value;
  std::uint8_t qos = kQos.default_value;
  bool retain = kRetain.default_value;
  PayloadFormat format = PayloadFormat::Json;
  bool allow_anonymous = kAllowAnonymous.default_value;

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
