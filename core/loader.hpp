#pragma once
// Loaders import variable definitions for a connection from a project file or a
// live device: the Loader interface, its exchange records and the ordered list
// the host holds for the loader commands.
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/variable.hpp"

namespace korvidane::core {

// One machine (controller, station, a file's single source) a loader offers.
struct VarMachineDto {
  std::string name;
  std::string hostname;                           // empty when the machine has no address
  std::map<std::string, std::string> parameters;  // what the loader needs back later

  bool operator==(const VarMachineDto&) const = default;
};

// {"name","hostname","parameters"}; parameters keys ascending.
OrderedJson to_ordered_json(const VarMachineDto& machine);
// Object form (name and hostname required, parameters optional, a repeated key
// refused, unknown keys skipped) or the array [name, hostname, parameters].
JsonResult<VarMachineDto> var_machine_from_json(const JsonValue& value, const ReadContext& ctx = {});

// The variables a loader imports, with free-form facts about their source.
struct LoadVariablesResult {
  std::vector<VariableDef> variables;
  JsonValue metadata = JsonValue::object();
};

// One loader. The object lives for the whole run and is shared by every
// command and connection: what it remembers between calls (a path, a parsed
// file, a copy of settings) sits behind its own lock, held only to copy the
// value in or out. get_machines, get_points and get_variables copy what they
// need when they start and may run on any worker thread.
class Loader {
 public:
  virtual ~Loader() = default;

  virtual std::string_view id() const = 0;
  virtual std::string_view group() const = 0;
  virtual std::string_view label() const = 0;
  // True when the loader feeds connections of the driver named `io_name`
  // (compared whole and case-sensitively).
  virtual bool accepts(std::string_view io_name) const = 0;
  virtual bool needs_file() const = 0;

  virtual std::expected<void, std::string> set_file(const std::string& path) = 0;
  virtual std::expected<void, std::string> set_settings(const JsonValue& settings) = 0;

  virtual boost::asio::awaitable<std::expected<std::vector<VarMachineDto>, std::string>> get_machines() = 0;
  virtual boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> get_points(
      VarMachineDto machine) = 0;
  virtual boost::asio::awaitable<std::expected<LoadVariablesResult, std::string>> get_variables(
      VarMachineDto machine, std::vector<std::string> points) = 0;
};

using LoaderPtr = std::shared_ptr<Loader>;

// The loaders in the order the host lists them; fixed once the host is set up.
class LoaderList {
 public:
  LoaderList() = default;
  explicit LoaderList(std::vector<LoaderPtr> loaders) : loaders_(std::move(loaders)) {}

  const std::vector<LoaderPtr>& loaders() const noexcept { return loaders_; }

  // The first loader whose id equals `id`, else "loader not found: <id>".
  std::expected<LoaderPtr, std::string> find(std::string_view id) const;

 private:
  std::vector<LoaderPtr> loaders_;
};

}  // namespace korvidane::core
