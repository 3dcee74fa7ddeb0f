/*
 * Runs the core JSON writers and turns a std::exception they throw into the error value, its
 * message kept as text.
 */
#include "host/json_text.hpp"

#include "core/json.hpp"

namespace korvidane::host {

std::expected<std::string, std::string> pretty_json(const nlohmann::json& value) {
  try {
    return core::write_pretty(value);
  } catch (const std::exception& e) {
    // Copied into a string because what() may point into the exception, which ends with this
    // handler.
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> compact_json(const nlohmann::json& value) {
  try {
    return core::write_compact(value);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace korvidane::host
