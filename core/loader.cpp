/*
 * Converts machine records to and from JSON and finds loaders by id. One field table drives both
 * directions, so a field added there is both written and read.
 */
#include "core/loader.hpp"

#include <fmt/format.h>

#include "core/record_fields.hpp"

namespace korvidane::core {

namespace {

using MachineParameters = std::map<std::string, std::string>;

JsonResult<MachineParameters> read_parameters(const JsonValue& value) {
  auto params = read_string_map(value);
  if (!params) return std::unexpected(std::move(params.error()));
  // The map is rebuilt because read_string_map returns one with a different comparator, which is
  // another type.
  return MachineParameters(params->begin(), params->end());
}

constexpr auto kMachineFields = record_fields<VarMachineDto>(
    "VarMachineDto", field("name", &VarMachineDto::name), field("hostname", &VarMachineDto::hostname),
    optional_field("parameters", &VarMachineDto::parameters, read_parameters));

}  // namespace

OrderedJson to_ordered_json(const VarMachineDto& machine) { return kMachineFields.write(machine); }

JsonResult<VarMachineDto> var_machine_from_json(const JsonValue& value, const ReadContext& ctx) {
  return kMachineFields.read(value, ctx);
}

std::expected<LoaderPtr, std::string> LoaderList::find(std::string_view id) const {
  // Scans in list order, so with a repeated id the earlier loader wins; the returned pointer
  // shares ownership with the list.
  for (const auto& loader : loaders_)
    if (loader->id() == id) return loader;
  return std::unexpected(fmt::format("loader not found: {}", id));
}

}  // namespace korvidane::core
