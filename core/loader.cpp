#include "core/loader.hpp"

#include <array>

#include <fmt/format.h>

namespace korvidane::core {

namespace {

constexpr std::array<std::string_view, 3> kMachineKeys{"name", "hostname", "parameters"};
constexpr std::array<bool, 3> kMachineRequired{true, true, false};
constexpr RecordShape kMachineShape{"VarMachineDto", kMachineKeys, kMachineRequired};

}  // namespace

OrderedJson to_ordered_json(const VarMachineDto& machine) {
  OrderedJson out = OrderedJson::object();
  out["name"] = machine.name;
  out["hostname"] = machine.hostname;
  OrderedJson params = OrderedJson::object();
  for (const auto& [k, v] : machine.parameters) params[k] = v;
  out["parameters"] = std::move(params);
  return out;
}

JsonResult<VarMachineDto> var_machine_from_json(const JsonValue& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, ctx, kMachineShape);
  if (!r) return std::unexpected(std::move(r.error()));
  VarMachineDto m;
  if (auto e = r->get(0, m.name, read_string)) return std::unexpected(std::move(*e));
  if (auto e = r->get(1, m.hostname, read_string)) return std::unexpected(std::move(*e));
  std::map<std::string, std::string, std::less<>> params;
  if (auto e = r->get(2, params, read_string_map)) return std::unexpected(std::move(*e));
  m.parameters.insert(params.begin(), params.end());
  if (auto e = r->finish()) return std::unexpected(std::move(*e));
  return m;
}

std::expected<LoaderPtr, std::string> LoaderList::find(std::string_view id) const {
  for (const auto& loader : loaders_)
    if (loader->id() == id) return loader;
  return std::unexpected(fmt::format("loader not found: {}", id));
}

}  // namespace korvidane::core
