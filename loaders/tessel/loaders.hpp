#pragma once
// The two online loaders over the Tessel services: "tessel-online" (TESSEL
// variables for the block parameters behind plant points) and
// "modicon-modbus-online" (Modbus variables for the Modicon PLCs' addresses).
#include <chrono>
#include <mutex>

#include "core/loader.hpp"
#include "loaders/tessel/queries.hpp"

namespace korvidane::loaders::tessel {

class TesselLoaderBase : public core::Loader {
 public:
  bool needs_file() const override { return false; }
  std::expected<void, std::string> set_file(const std::string&) override {
    return std::unexpected("this loader does not accept a file");
  }
  std::expected<void, std::string> set_settings(const core::JsonValue& settings) override;

 protected:
  core::JsonValue settings_copy() const;

 private:
  mutable std::mutex mutex_;
  core::JsonValue settings_;
};

class TesselOnlineLoader final : public TesselLoaderBase {
 public:
  std::string_view id() const override { return "tessel-online"; }
  std::string_view group() const override { return "TESSEL"; }
  std::string_view label() const override { return "Online (live TESSEL)"; }
  bool accepts(std::string_view io_name) const override { return io_name == "TESSEL"; }
  boost::asio::awaitable<std::expected<std::vector<core::VarMachineDto>, std::string>> get_machines() override;
  boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> get_points(
      core::VarMachineDto machine) override;
  boost::asio::awaitable<std::expected<core::LoadVariablesResult, std::string>> get_variables(
      core::VarMachineDto machine, std::vector<std::string> points) override;

  // How often and how far apart GetBlockData is asked until values come.
  int attempts = 30;
  std::chrono::milliseconds retry_wait{1000};
};

class ModiconModbusOnlineLoader final : public TesselLoaderBase {
 public:
  std::string_view id() const override { return "modicon-modbus-online"; }
  std::string_view group() const override { return "MIREL"; }
  std::string_view label() const override { return "Online Modicon (live MIREL)"; }
  bool accepts(std::string_view io_name) const override { return io_name == "Modbus"; }
  boost::asio::awaitable<std::expected<std::vector<core::VarMachineDto>, std::string>> get_machines() override;
  boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> get_points(
      core::VarMachineDto machine) override;
  boost::asio::awaitable<std::expected<core::LoadVariablesResult, std::string>> get_variables(
      core::VarMachineDto machine, std::vector<std::string> points) override;

  // Only for tests that run the configuration services elsewhere than port 808.
  std::optional<std::uint16_t> port_override;

 private:
  // The services' endpoint from the settings, with port_override applied.
  std::expected<LoaderEndpoint, std::string> modicon_endpoint() const;
};

// The Modbus variables of the selected points' address entries (the Modicon
// loader without its queries); entries without a usable address are listed
// in the metadata's "warnings".
core::LoadVariablesResult modicon_variables(const std::vector<PlcAddress>& addresses,
                                            const std::vector<std::string>& points, const std::string& hostname);

}  // namespace korvidane::loaders::tessel
