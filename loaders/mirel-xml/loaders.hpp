#pragma once
// The two Mirel XML loaders: the Modicon points of an export as Modbus holding
// registers, and the simulated S7 points as data-block words.
#include <mutex>

#include "core/loader.hpp"
#include "loaders/mirel-xml/project.hpp"
#include "loaders/mirel-xml/rows.hpp"

namespace korvidane::loaders::mirel {

// The register offset in a Modicon address text: its digits as one number,
// minus 1 (0 stays 0). Empty text gives 0; none when the text has no digits or
// the offset is past the last register.
std::optional<std::uint32_t> modicon_register_offset(std::string_view address);

core::LoadVariablesResult combine_modbus(const MirelProject& project, const core::VarMachineDto& machine,
                                         const std::vector<std::string>& points);
core::LoadVariablesResult combine_siemens(const MirelProject& project, const core::VarMachineDto& machine,
                                          const std::vector<std::string>& points);

// What both loaders share: the project read by the last successful set_file.
class MirelLoaderBase : public core::Loader {
 public:
  std::string_view group() const override { return "MIREL"; }
  bool needs_file() const override { return true; }
  std::expected<void, std::string> set_file(const std::string& path) override;
  std::expected<void, std::string> set_settings(const core::JsonValue&) override { return {}; }

  boost::asio::awaitable<std::expected<std::vector<core::VarMachineDto>, std::string>> get_machines() override;
  boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> get_points(
      core::VarMachineDto machine) override;
  boost::asio::awaitable<std::expected<core::LoadVariablesResult, std::string>> get_variables(
      core::VarMachineDto machine, std::vector<std::string> points) override;

 protected:
  struct Tables {
    std::string_view machines_set, machines_row, points_set, points_row;
  };
  explicit MirelLoaderBase(Tables tables) : tables_(tables) {}
  virtual core::LoadVariablesResult combine(const MirelProject& project, const core::VarMachineDto& machine,
                                            const std::vector<std::string>& points) const = 0;

 private:
  std::expected<ProjectPtr, std::string> project() const;

  Tables tables_;
  mutable std::mutex mutex_;
  ProjectPtr project_;
};

class MirelXmlModbusLoader final : public MirelLoaderBase {
 public:
  MirelXmlModbusLoader() : MirelLoaderBase({kModiconConfig, "ModiconPLC", kModiconConfig, "ModiconPoint"}) {}
  std::string_view id() const override { return "mirel-xml-modbus"; }
  std::string_view label() const override { return "XML Modbus"; }
  bool accepts(std::string_view io_name) const override { return io_name == "Modbus"; }

 protected:
  core::LoadVariablesResult combine(const MirelProject& project, const core::VarMachineDto& machine,
                                    const std::vector<std::string>& points) const override {
    return combine_modbus(project, machine, points);
  }
};

class MirelXmlSiemensLoader final : public MirelLoaderBase {
 public:
  MirelXmlSiemensLoader() : MirelLoaderBase({kSimConfig, "PLC", kSimConfig, "Point"}) {}
  std::string_view id() const override { return "mirel-xml-siemens"; }
  std::string_view label() const override { return "XML Siemens"; }
  bool accepts(std::string_view io_name) const override { return io_name == "Siemens S7"; }

 protected:
  core::LoadVariablesResult combine(const MirelProject& project, const core::VarMachineDto& machine,
                                    const std::vector<std::string>& points) const override {
    return combine_siemens(project, machine, points);
  }
};

}  // namespace korvidane::loaders::mirel
