// The loader commands: list the loaders of a driver, hand one a file or
// settings, ask it for machines, points and variables; and the two file
// pickers (import files, log files for playback).

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/loader.hpp"
#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/shell/shell.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

namespace {

namespace asio = boost::asio;

std::string compact(const core::OrderedJson& value) { return core::write_compact(value); }

// The loader named by `id`; called once every argument has been decoded, so a
// missing argument is reported before an unknown loader.
std::expected<core::LoaderPtr, std::string> find_loader(HostContext& ctx, const std::string& id) {
  if (!ctx.loaders) return std::unexpected(fmt::format("loader not found: {}", id));
  return ctx.loaders->find(id);
}

std::expected<core::VarMachineDto, std::string> machine_arg(const CommandArgs& args) {
  auto raw = args.value("machine");
  if (!raw) return std::unexpected(raw.error());
  auto machine = core::var_machine_from_json(**raw);
  if (!machine) return std::unexpected(args.invalid("machine", machine.error().text()));
  return std::move(*machine);
}

std::expected<std::vector<std::string>, std::string> points_arg(const CommandArgs& args) {
  auto raw = args.value("points");
  if (!raw) return std::unexpected(raw.error());
  auto points = core::read_list<std::string>(**raw, core::read_string);
  if (!points) return std::unexpected(args.invalid("points", points.error().text()));
  return std::move(*points);
}

CommandOutcome list_loaders(HostContext& ctx, const nlohmann::json& json) {
  CommandArgs args("list_loaders", json);
  auto io = args.text("ioSystem");
  if (!io) return std::unexpected(io.error());
  core::OrderedJson out = core::OrderedJson::array();
  if (ctx.loaders) {
    for (const auto& loader : ctx.loaders->loaders()) {
      if (!loader->accepts(*io)) continue;
      core::OrderedJson info = core::OrderedJson::object();
      info["id"] = std::string(loader->id());
      info["group"] = std::string(loader->group());
      info["name"] = std::string(loader->label());
      info["needsFile"] = loader->needs_file();
      out.push_back(std::move(info));
    }
  }
  return compact(out);
}

CommandOutcome loader_set_file(HostContext& ctx, const nlohmann::json& json) {
  CommandArgs args("loader_set_file", json);
  auto id = args.text("loaderId");
  if (!id) return std::unexpected(id.error());
  auto path = args.text("path");
  if (!path) return std::unexpected(path.error());
  auto loader = find_loader(ctx, *id);
  if (!loader) return std::unexpected(loader.error());
  if (auto r = (*loader)->set_file(*path); !r) return std::unexpected(r.error());
  return json_null_result();
}

CommandOutcome loader_set_settings(HostContext& ctx, const nlohmann::json& json) {
  CommandArgs args("loader_set_settings", json);
  auto id = args.text("loaderId");
  if (!id) return std::unexpected(id.error());
  auto settings = args.any("settings");
  if (!settings) return std::unexpected(settings.error());
  auto loader = find_loader(ctx, *id);
  if (!loader) return std::unexpected(loader.error());
  if (auto r = (*loader)->set_settings(*settings); !r) return std::unexpected(r.error());
  return json_null_result();
}

asio::awaitable<CommandOutcome> loader_get_machines(HostContext& ctx, nlohmann::json json) {
  CommandArgs args("loader_get_machines", json);
  auto id = args.text("loaderId");
  if (!id) co_return std::unexpected(id.error());
  auto loader = find_loader(ctx, *id);
  if (!loader) co_return std::unexpected(loader.error());
  auto machines = co_await (*loader)->get_machines();
  if (!machines) co_return std::unexpected(machines.error());
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& m : *machines) out.push_back(core::to_ordered_json(m));
  co_return compact(out);
}

asio::awaitable<CommandOutcome> loader_get_points(HostContext& ctx, nlohmann::json json) {
  CommandArgs args("loader_get_points", json);
  auto id = args.text("loaderId");
  if (!id) co_return std::unexpected(id.error());
  auto machine = machine_arg(args);
  if (!machine) co_return std::unexpected(machine.error());
  auto loader = find_loader(ctx, *id);
  if (!loader) co_return std::unexpected(loader.error());
  auto points = co_await (*loader)->get_points(std::move(*machine));
  if (!points) co_return std::unexpected(points.error());
  co_return compact(core::OrderedJson(*points));
}

asio::awaitable<CommandOutcome> loader_get_variables(HostContext& ctx, nlohmann::json json) {
  CommandArgs args("loader_get_variables", json);
  auto id = args.text("loaderId");
  if (!id) co_return std::unexpected(id.error());
  auto machine = machine_arg(args);
  if (!machine) co_return std::unexpected(machine.error());
  auto points = points_arg(args);
  if (!points) co_return std::unexpected(points.error());
  auto loader = find_loader(ctx, *id);
  if (!loader) co_return std::unexpected(loader.error());
  auto result = co_await (*loader)->get_variables(std::move(*machine), std::move(*points));
  if (!result) co_return std::unexpected(result.error());
  // The front end gets the variables without the loader's comments.
  for (auto& v : result->variables) v.comment.clear();
  core::OrderedJson out = core::OrderedJson::object();
  out["variables"] = core::to_ordered_json(result->variables);
  out["metadata"] = core::to_ordered(result->metadata.is_object() ? result->metadata : core::JsonValue::object());
  co_return compact(out);
}

asio::awaitable<CommandOutcome> pick_import_file(HostContext& ctx, nlohmann::json) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::Open;
  request.title = "Select import file";
  request.filters = {DialogFilter{"Import files", {"xml", "zip", "HarthSln", "HarthStd", "tpy"}}};
  auto ask = ctx.shell->ask_paths(std::move(request));
  auto paths = co_await std::move(ask);
  if (!paths || paths->empty()) co_return json_null_result();
  co_return compact(core::OrderedJson(paths->front()));
}

asio::awaitable<CommandOutcome> history_pick_files(HostContext& ctx, nlohmann::json) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::Open;
  request.title = "Select log files";
  request.filters = {DialogFilter{"Log files", {"txt", "log", "xml"}}};
  request.multiple = true;
  auto ask = ctx.shell->ask_paths(std::move(request));
  auto paths = co_await std::move(ask);
  co_return compact(core::OrderedJson(paths ? *paths : std::vector<std::string>{}));
}

}  // namespace

void register_loader_commands(CommandTable& table) {
  table.define_inline("list_loaders", list_loaders);
  table.define_inline("loader_set_file", loader_set_file);
  table.define_inline("loader_set_settings", loader_set_settings);
  table.define_task("loader_get_machines", loader_get_machines);
  table.define_task("loader_get_points", loader_get_points);
  table.define_task("loader_get_variables", loader_get_variables);
  table.define_task("pick_import_file", pick_import_file);
  table.define_task("history_pick_files", history_pick_files);
}

}  // namespace korvidane::host
