#pragma once
// What a session or simulated server is built from, the settings getters of drivers
// (with defaults) and transports (optional or required), the endpoint text of a
// connection, and the wall clock in milliseconds.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/variable.hpp"

namespace korvidane::core {

/// Reads one key of a settings object. A value of another JSON kind counts as absent:
/// no coercion (a port given as "502" or 502.0 is absent).
std::optional<std::int64_t> json_setting_i64(const JsonValue& object, std::string_view key);
std::optional<std::string> json_setting_str(const JsonValue& object, std::string_view key);
std::optional<bool> json_setting_bool(const JsonValue& object, std::string_view key);

struct SessionConfig {
  std::vector<Variable> variables;
  JsonValue settings = JsonValue::object();    // the driver's
  JsonValue connection = JsonValue::object();  // the transport's
  ECommType comm_type = ECommType::None;

  std::int64_t setting_i64(std::string_view key, std::int64_t fallback) const;
  std::string setting_str(std::string_view key, std::string_view fallback) const;
  bool setting_bool(std::string_view key, bool fallback) const;
  std::int64_t conn_i64(std::string_view key, std::int64_t fallback) const;
  std::string conn_str(std::string_view key, std::string_view fallback) const;
};

/// One Variable per definition, copies of both settings objects, the transport kind.
SessionConfig build_session_config(const PollConfig& config);

/// A transport's view of its settings object (borrowed; must outlive this view).
class CommSettings {
 public:
  explicit CommSettings(const JsonValue& object) : object_(&object) {}

  std::optional<std::string> get_str(std::string_view key) const;
  std::optional<std::int64_t> get_i64(std::string_view key) const;
  /// The string value, or InvalidSetting "'<key>' is required".
  std::expected<std::string, CommError> require_str(std::string_view key) const;

  const JsonValue& json() const { return *object_; }

 private:
  const JsonValue* object_;
};

/// The text naming a connection's target ("host:502", ":502", "(no port)", ...).
std::string endpoint_text(const JsonValue& connection_settings, ECommType type);

/// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();
/// Milliseconds since the Unix epoch of a wall-clock time; 0 for times before it.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point time);

}  // namespace korvidane::core
