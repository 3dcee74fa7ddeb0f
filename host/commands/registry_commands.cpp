// get_registry and get_network_info.

#include <algorithm>
#include <cctype>

#include "core/json.hpp"
#include "core/registry.hpp"
#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/network_info.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

namespace {

// Answers get_registry with a JSON description of the registered communication types and I/O
// systems, and get_network_info with the host's network data. The registry text is built anew on
// each call; I/O systems are sorted by name without regard to case, using lower_ascii for the key,
// while communication types stay in registry order.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string registry_snapshot_text(const core::Registry& registry) {
  core::OrderedJson comm_types = core::OrderedJson::array();
  for (const auto& f : registry.comms()) {
    core::OrderedJson j;
    j["comm_type"] = std::string(core::comm_type_name(f->comm_type()));
    j["view_id"] = std::string(f->view_id());
    j["is_server"] = f->is_server();
    comm_types.push_back(std::move(j));
  }
  // Pairs each system with its sort key, so the lower-case name is made once and does not appear
  // in the answer.
  std::vector<std::pair<std::string, core::OrderedJson>> systems;
  for (const auto& f : registry.ios()) {
    core::OrderedJson j;
    j["name"] = std::string(f->name());
    j["ioType"] = std::string(core::io_system_type_name(f->io_type()));
    j["settingsViewId"] = std::string(f->settings_view_id());
    j["variableFields"] = core::to_ordered_json(f->variable_fields());
    j["settingsFields"] = core::to_ordered_json(f->settings_fields());
    core::OrderedJson comms = core::OrderedJson::array();
    for (auto t : f->supported_comm_types()) comms.push_back(std::string(core::comm_type_name(t)));
    j["supportedCommTypes"] = std::move(comms);
    // Polling is asked of an instance, not of the factory, so one is created per I/O system on
    // each call.
    j["isPolling"] = f->create()->is_polling();
    j["supportsMemoryWrite"] = f->supports_memory_write();
    systems.emplace_back(lower_ascii(f->name()), std::move(j));
  }
  // Lower-case keys put "alpha" before "Beta", where plain byte order would do the reverse. Names
  // that differ only in case keep their registry order because the sort is stable.
  std::stable_sort(systems.begin(), systems.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  core::OrderedJson io_systems = core::OrderedJson::array();
  for (auto& [key, j] : systems) io_systems.push_back(std::move(j));
  core::OrderedJson out;
  out["comm_types"] = std::move(comm_types);
  out["io_systems"] = std::move(io_systems);
  return core::write_compact(out);
}

}  // namespace

void register_registry_commands(CommandTable& table) {
  table.define(inline_command<NoArgs>("get_registry", {}, [](HostContext& ctx, NoArgs) -> CommandOutcome {
    return registry_snapshot_text(*ctx.registry);
  }));
  table.define(inline_command<NoArgs>("get_network_info", {}, [](HostContext&, NoArgs) -> CommandOutcome {
    return network_info_to_json_text(get_network_info());
  }));
}

}  // namespace korvidane::host
