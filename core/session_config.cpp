/*
 * Looks up typed values in JSON settings objects and builds session configurations and endpoint
 * texts from them. The json_setting functions return nullopt for an absent key or a value of the
 * wrong kind; the SessionConfig getters turn that into a fallback, while the CommSettings ones
 * pass it on or make it an error. The clock functions at the end stand apart and share no state
 * with the rest.
 */
#include "core/session_config.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace korvidane::core {

namespace {

// The result points into `object`, so it is good only while that object lives unchanged.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it.value();
}

}  // namespace

std::optional<std::int64_t> json_setting_i64(const JsonValue& object, std::string_view key) {
  const JsonValue* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  // is_number_integer() is true for unsigned values too, so these are handled first:
  // 9223372036854775808 is one above the signed maximum and must count as absent, not turn
  // negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> json_setting_str(const JsonValue& object, std::string_view key) {
  const JsonValue* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> json_setting_bool(const JsonValue& object, std::string_view key) {
  const JsonValue* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// The fallback also replaces a value of the wrong kind: a setting of "5" with fallback 10 gives
// 10.
std::int64_t SessionConfig::setting_i64(std::string_view key, std::int64_t fallback) const {
  return json_setting_i64(settings, key).value_or(fallback);
}
std::string SessionConfig::setting_str(std::string_view key, std::string_view fallback) const {
  auto v = json_setting_str(settings, key);
  return v ? std::move(*v) : std::string(fallback);
}
bool SessionConfig::setting_bool(std::string_view key, bool fallback) const {
  return json_setting_bool(settings, key).value_or(fallback);
}
std::int64_t SessionConfig::conn_i64(std::string_view key, std::int64_t fallback) const {
  return json_setting_i64(connection, key).value_or(fallback);
}
std::string SessionConfig::conn_str(std::string_view key, std::string_view fallback) const {
  auto v = json_setting_str(connection, key);
  return v ? std::move(*v) : std::string(fallback);
}

SessionConfig build_session_config(const PollConfig& config) {
  SessionConfig out;
  out.variables.reserve(config.variables.size());
  for (const auto& def : config.variables) out.variables.push_back(Variable::from_def(def));
  out.settings = config.settings;
  out.connection = config.connection;
  out.comm_type = config.comm_type;
  return out;
}

std::optional<std::string> CommSettings::get_str(std::string_view key) const { return json_setting_str(*object_, key); }

std::optional<std::int64_t> CommSettings::get_i64(std::string_view key) const {
  return json_setting_i64(*object_, key);
}

// Only an absent or non-string value is an error; an empty string is returned as it is.
std::expected<std::string, CommError> CommSettings::require_str(std::string_view key) const {
  auto v = get_str(key);
  if (!v) return std::unexpected(CommError::invalid_setting(fmt::format("'{}' is required", key)));
  return std::move(*v);
}

std::string endpoint_text(const JsonValue& settings, ECommType type) {
  // Treats an empty string like a missing one, so the placeholder text is used instead.
  auto non_empty = [&](std::string_view key) -> std::optional<std::string> {
    auto v = json_setting_str(settings, key);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  switch (comm_kind_text(type).endpoint) {
    case AddressForm::Endpoint: return non_empty("endpoint").value_or("(no endpoint)");
    case AddressForm::Server: {
      auto port = json_setting_i64(settings, "port");
      return port ? fmt::format(":{}", *port) : std::string("(server)");
    }
    // Here "port" is read as a string, while the server and host forms read the same key as an
    // integer.
    case AddressForm::SerialPort: return non_empty("port").value_or("(no port)");
    case AddressForm::HostPort: break;
  }
  auto host = json_setting_str(settings, "hostname");
  auto port = json_setting_i64(settings, "port");
  // Without a port the host stands alone, or the text is empty; with port 502 and no host the text
  // is ":502".
  if (!port) return host.value_or("");
  if (host && !host->empty()) return fmt::format("{}:{}", *host, *port);
  return fmt::format(":{}", *port);
}

std::uint64_t epoch_ms(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  // Tested before the cast, since a negative count would wrap to a huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

std::uint64_t now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

}  // namespace korvidane::core
