#pragma once
// The ADS driver's descriptor, settings object and connect step.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/io.hpp"
#include "io/ads/session.hpp"

namespace korvidane::io::ads {

// "ADS": Plc, "io.ads.settings", over TcpClient only, with raw memory writes.
core::IoDescriptor ads_descriptor();

class SystemAdsFactory final : public core::IoFactory {
 public:
  SystemAdsFactory() : core::IoFactory(ads_descriptor()) {}
  std::unique_ptr<core::IoSystem> create() const override;
  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;
};

class SystemAds final : public core::DescribedSystem {
 public:
  SystemAds();
};

// A settings number: an integer inside the signed 64-bit range, taken as its
// 64-bit pattern; anything else is `fallback`.
std::uint64_t setting_u64(const core::JsonValue& settings, std::string_view key, std::uint64_t fallback);

// A u32 in decimal with an optional leading "+"; none for anything else.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

// The AMS addressing of a connection's settings, or the text of the first bad one.
struct AdsSettingsError {
  std::string text;
};
std::expected<AmsAddress, std::string> ams_address_from_settings(const core::JsonValue& settings,
                                                                 std::string_view bad_source,
                                                                 std::string_view bad_target);

// The symbol name sent for a handle: the variable's name, with "." put in
// front of a name without one (a global variable).
std::string handle_symbol_name(std::string_view name);

// Turns the connection's variables into a session on `comm`: resolves the
// symbolic ones (index group 0) to symbol handles first.
boost::asio::awaitable<std::expected<std::unique_ptr<AdsSession>, std::string>> connect(
    core::CommPtr comm, const core::SessionConfig& config);

}  // namespace korvidane::io::ads
