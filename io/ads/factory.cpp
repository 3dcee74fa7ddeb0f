/*
 * Describes the ADS driver to the host program and turns a connection's settings and variables
 * into a running session. The settings are first parsed into an AMS address, which the client on
 * the given link then uses. Variables with an index group of 0 are looked up by name on the
 * controller and rewritten to a handle address, so the session finds a group and offset in each
 * resolved entry. A name the device refuses costs only that variable, while a broken exchange ends
 * the whole connect.
 */
#include "io/ads/factory.hpp"

#include <fmt/format.h>

#include "core/decoder_rules.hpp"

#include "io/ads/settings.hpp"

namespace korvidane::io::ads {

namespace asio = boost::asio;
using core::FieldDescriptor;
using core::FieldType;

core::IoDescriptor ads_descriptor() {
  core::IoDescriptor d;
  d.name = "ADS";
  d.io_type = core::EIoSystemType::Plc;
  d.settings_view_id = "io.ads.settings";
  d.default_comm_type = core::ECommType::TcpClient;
  d.supported_comm_types = {core::ECommType::TcpClient};
  d.supports_memory_write = true;
  // Both ranges span a full unsigned 32-bit number, the width parse_u32_decimal accepts.
  d.variable_fields = {
      FieldDescriptor("AdsIndexGroup", "Index group", FieldType::make_integer(0, 4294967295LL)),
      FieldDescriptor("AdsIndexOffset", "Index offset", FieldType::make_integer(0, 4294967295LL)),
  };
  d.settings_fields = {
      core::setting_field(kSourceAmsNetId, "Source AmsNetId"),
      core::setting_field(kTargetAmsNetId, "Target AmsNetId"),
      core::setting_field(kTwincatVersion, "TwinCAT version", {"TwinCAT 2", "TwinCAT 3"}),
      core::setting_field(kAmsPortTarget, "AMS port (target, 0 = from TwinCAT version)"),
      core::setting_field(kAmsPortSource, "AMS port (source)"),
  };
  return d;
}

SystemAds::SystemAds() : core::DescribedSystem(ads_descriptor()) {
  // ams_address_from_settings falls back to the same defaults, so an absent key and an untouched
  // one give the same address.
  core::set_defaults(*this, kSourceAmsNetId, kTargetAmsNetId, kTwincatVersion, kAmsPortTarget, kAmsPortSource);
}

std::unique_ptr<core::IoSystem> SystemAdsFactory::create() const { return std::make_unique<SystemAds>(); }

std::uint64_t setting_u64(const core::JsonValue& s, std::string_view key, std::uint64_t fallback) {
  if (!s.is_object()) return fallback;
  auto it = s.find(std::string(key));
  if (it == s.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // An unsigned value above the signed maximum gives the fallback, not a wrapped number.
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? v : fallback;
  }
  // A negative number keeps its bit pattern: -1 comes back as 18446744073709551615.
  return static_cast<std::uint64_t>(it->get<std::int64_t>());
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  const auto v = core::parse_uint_text(text, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The source is checked first, so when both Net IDs are bad the caller sees bad_source. The
// wording comes from the caller because connect and the online loader report it differently.
std::expected<AmsAddress, std::string> ams_address_from_settings(const core::JsonValue& s, std::string_view bad_source,
                                                                 std::string_view bad_target) {
  auto text = [&](const core::Setting<const char*>& setting) {
    return core::json_setting_str(s, setting.key).value_or(setting.default_value);
  };
  AmsAddress a;
  auto source = parse_ams_net_id(text(kSourceAmsNetId));
  if (!source) return std::unexpected(std::string(bad_source));
  auto target = parse_ams_net_id(text(kTargetAmsNetId));
  if (!target) return std::unexpected(std::string(bad_target));
  a.source_net_id = *source;
  a.target_net_id = *target;
  const std::uint64_t port = setting_u64(s, kAmsPortTarget.key, kAmsPortTarget.default_value);
  // 0 means that the version decides: "TwinCAT 3" gives 851, any other text 801.
  a.target_port = port == 0 ? default_target_port(text(kTwincatVersion)) : static_cast<std::uint16_t>(port);
  a.source_port = static_cast<std::uint16_t>(setting_u64(s, kAmsPortSource.key, kAmsPortSource.default_value));
  return a;
}

// A dot anywhere counts: "MAIN.counter" stays as it is, "counter" becomes ".counter".
std::string handle_symbol_name(std::string_view name) {
  if (name.find('.') != std::string_view::npos) return std::string(name);
  return "." + std::string(name);
}

namespace {

// One byte per character: ASCII as itself, anything else (a UTF-8 sequence
// counts as one character) as "?"; then the terminating zero.
core::Bytes encode_symbol_name(std::string_view name) {
  core::Bytes out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('?');
    // The lead byte tells how long the sequence is. 0xC3 0xA9 has a length of 2 and yields a
    // single "?"; a stray continuation byte counts as 1.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i += 1;
    // Stops at the first byte that is not a continuation, so a cut-off sequence does not swallow
    // the next character: 0xE2 followed by "A" gives "?A".
    for (std::size_t k = 1; k < n && i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80; ++k) ++i;
  }
  out.push_back(0);
  return out;
}

}  // namespace

// Takes over the link. The config is held by reference and must outlive the coroutine.
asio::awaitable<std::expected<std::unique_ptr<AdsSession>, std::string>> connect(core::CommPtr comm,
                                                                                 const core::SessionConfig& config) {
  auto address = ams_address_from_settings(config.settings, "invalid source AmsNetId", "invalid target AmsNetId");
  if (!address) co_return std::unexpected(address.error());
  AdsClient client(std::move(comm), *address);

  std::vector<AdsVarEntry> entries;
  entries.reserve(config.variables.size());
  for (const core::Variable& v : config.variables) {
    AdsVarEntry e;
    e.name = v.name;
    e.type = v.type_name;
    e.size_in_bits = v.size_in_bits;
    // A missing or unreadable group becomes 0, the mark for lookup by name below.
    e.group = parse_u32_decimal(v.param("AdsIndexGroup").value_or("")).value_or(0);
    e.offset = parse_u32_decimal(v.param("AdsIndexOffset").value_or("")).value_or(0);
    entries.push_back(std::move(e));
  }

  std::vector<std::uint32_t> handles;
  for (AdsVarEntry& e : entries) {
    // An entry with its own group keeps its address and costs no round trip.
    if (e.group != 0) continue;
    const std::string symbol = handle_symbol_name(e.name);
    const core::Bytes encoded = encode_symbol_name(symbol);
    // Asks for 4 bytes, the size of the handle read from the reply.
    auto reply = co_await client.read_write(kGroupHandleByName, 0, 4, encoded);
    if (!reply) {
      // Only a refusal by the device carries a non-zero code. Timeouts, link errors and malformed
      // replies have 0 and end the connect.
      if (reply.error().result_code() != 0) {
        // The controller does not know this symbol: only this variable fails.
        e.unresolved = fmt::format("no handle for symbol '{}': {}", symbol, reply.error().display());
        continue;
      }
      // Handles taken so far are given back while this link is still up.
      co_await release_handles(client, handles);
      client.close();
      co_return std::unexpected(reply.error().display());
    }
    const std::uint32_t handle = core::WireReader(*reply).u32le();  // 0 when the reply is short
    if (handle == 0) {
      e.unresolved = fmt::format("no handle for symbol '{}'", symbol);
      continue;
    }
    // Recorded for release, then used as the address: handle 7 turns the entry into group 0xF005,
    // offset 7. Two variables of the same name each ask for a handle.
    handles.push_back(handle);
    e.group = kGroupValueByHandle;
    e.offset = handle;
  }
  co_return std::make_unique<AdsSession>(std::move(client), std::move(entries), std::move(handles));
}

// Each connect failure arrives as plain text and becomes an "other" error, even when the link
// caused it.
asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemAdsFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  auto session = co_await connect(std::move(comm), config);
  if (!session) co_return std::unexpected(core::IoError::other(session.error()));
  co_return core::ProtocolSessionPtr(std::move(*session));
}

}  // namespace korvidane::io::ads
