/*
 * Checks the connection settings and variable parameters and turns them into an Endpoint and read
 * entries, without touching the network. Failures come back as plain text, which the session puts
 * behind its own prefix or shows on the variable.
 */
#include "io/tessel/settings.hpp"

#include <fmt/core.h>

#include "wcf/nettcp/messages.hpp"

namespace korvidane::io::tessel {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // For a blank string b is npos, and substr would throw on it.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::expected<Endpoint, std::string> block_algo_endpoint(const core::JsonValue& connection) {
  Endpoint e;
  e.host = "127.0.0.1";
  bool default_port = true;
  if (connection.is_object()) {
    if (auto it = connection.find("hostname"); it != connection.end() && !it->is_null()) {
      if (!it->is_string()) return std::unexpected("setting 'hostname' must be a text");
      e.host = std::string(trim(it->get_ref<const std::string&>()));
      if (e.host.empty()) return std::unexpected("setting 'hostname' is empty");
    }
    if (auto it = connection.find("port"); it != connection.end() && !it->is_null()) {
      // Signed and unsigned numbers are read by their own type, so the range test sees the true
      // value. A text "808" or a float 808.0 is not whole and is refused.
      const bool whole = it->is_number_integer() || it->is_number_unsigned();
      const auto value = whole ? (it->is_number_unsigned() ? static_cast<long double>(it->get<std::uint64_t>())
                                                           : static_cast<long double>(it->get<std::int64_t>()))
                               : 0.0L;
      if (!whole || value < 1 || value > 65535)
        return std::unexpected(
            fmt::format("setting 'port' must be a whole number from 1 to 65535, not {}", it->dump()));
      e.port = static_cast<std::uint16_t>(value);
      // A port of 808 written out gives the same URI as no port at all.
      default_port = e.port == 808;
    }
  }
  e.uri = wcf::endpoint_uri(e.host, e.port, wcf::contracts::kBlockAlgoPath, default_port);
  return e;
}

std::expected<TesselReadEntry, std::string> parse_tessel_address(const core::Variable& v) {
  auto id = v.param("TesselEntityId");
  if (!id) return std::unexpected("missing TesselEntityId");
  auto guid = wcf::contracts::parse_guid(trim(*id));
  if (!guid) return std::unexpected(fmt::format("TesselEntityId '{}' is not a GUID", *id));
  auto key = v.param("TesselKey");
  if (!key) return std::unexpected("missing TesselKey");
  // The id is trimmed before parsing but the key is not, so " Off" and "Off" are different keys. A
  // size of one bit makes convert show a number as true or false.
  return TesselReadEntry{v.name, std::string(*key), *guid, v.size_in_bits == 1};
}

}  // namespace korvidane::io::tessel
