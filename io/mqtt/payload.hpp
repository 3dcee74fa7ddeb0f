#pragma once
// How a variable is tied to MQTT: its topic and JSON path, and how a message's
// payload becomes its value and a written value becomes a payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/variable.hpp"

namespace korvidane::io::mqtt {

enum class PayloadFormat : std::uint8_t { Json, Text, Binary };

// "text" → Text; "binary", "bytes", "raw" → Binary; anything else → Json
// (blanks around and ASCII case ignored).
PayloadFormat parse_payload_format(std::string_view text);

struct MqttVar {
  std::string name;
  std::string topic;  // empty: never subscribed, never matched
  std::string path;
  std::string type_name;
  std::uint32_t size_in_bits = 0;
  bool write = false;
};

MqttVar to_mqtt_var(const core::Variable& variable);

// The value a payload carries for a variable; null when nothing can be made of it.
core::JsonValue decode_payload(PayloadFormat format, const std::vector<std::uint8_t>& payload, std::string_view path,
                               std::string_view type_name);

// The payload a written value becomes; none when it cannot be encoded.
std::optional<std::vector<std::uint8_t>> encode_payload(PayloadFormat format, const core::JsonValue& value,
                                                        std::string_view type_name);

}  // namespace korvidane::io::mqtt
