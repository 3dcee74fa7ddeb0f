#pragma once
// The two ADS loaders: the symbols of a live controller (symbol upload over
// the connection's ADS settings) and those of a TwinCAT .tpy symbol file.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/loader.hpp"
#include "io/ads/symbols.hpp"

namespace korvidane::io::ads {

// The largest .tpy file read, as large as one data set of a Mirel export: the
// document's tree takes many times the file's bytes.
inline constexpr std::uint64_t kMaxTpyBytes = 64ull << 20;

// The symbols of a .tpy document, or the XML reader's error text.
std::expected<std::vector<AdsSymbol>, std::string> parse_tpy(std::string xml);

class AdsLoaderBase : public core::Loader {
 public:
  std::string_view group() const override { return "ADS"; }
  bool accepts(std::string_view io_name) const override { return io_name == "ADS"; }
  boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> get_points(
      core::VarMachineDto machine) override;
};

class AdsOnlineLoader final : public AdsLoaderBase {
 public:
  std::string_view id() const override { return "ads-online"; }
  std::string_view label() const override { return "Online (live PLC)"; }
  bool needs_file() const override { return false; }
  std::expected<void, std::string> set_file(const std::string&) override;
  std::expected<void, std::string> set_settings(const core::JsonValue& settings) override;
  boost::asio::awaitable<std::expected<std::vector<core::VarMachineDto>, std::string>> get_machines() override;
  boost::asio::awaitable<std::expected<core::LoadVariablesResult, std::string>> get_variables(
      core::VarMachineDto machine, std::vector<std::string> points) override;

 private:
  core::JsonValue settings() const;

  mutable std::mutex mutex_;
  core::JsonValue settings_;
};

class AdsTpyLoader final : public AdsLoaderBase {
 public:
  std::string_view id() const override { return "ads-tpy"; }
  std::string_view label() const override { return "TPY file"; }
  bool needs_file() const override { return true; }
  std::expected<void, std::string> set_file(const std::string& path) override;
  std::expected<void, std::string> set_settings(const core::JsonValue&) override { return {}; }
  boost::asio::awaitable<std::expected<std::vector<core::VarMachineDto>, std::string>> get_machines() override;
  boost::asio::awaitable<std::expected<core::LoadVariablesResult, std::string>> get_variables(
      core::VarMachineDto machine, std::vector<std::string> points) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> path_;
};

}  // namespace korvidane::io::ads
