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

// Gives the front end access to the loaders in ctx.loaders and to two file pickers, answering with
// compact JSON. list_loaders reports which loaders accept an I/O system; the other loader commands
// look one up by id through find_loader, call it and pass its error text on unchanged. Setting a
// file or settings returns directly, while fetching machines, points or variables is awaited. The
// pickers use only the shell's dialog and return paths without opening the files.
std::string compact(const core::OrderedJson& value) { return core::write_compact(value); }

// The loader named by `id`; called once every argument has been decoded, so a
// missing argument is reported before an unknown loader.
std::expected<core::LoaderPtr, std::string> find_loader(HostContext& ctx, const std::string& id) {
  // A context without loaders is reported as an unknown loader instead of being dereferenced.
  if (!ctx.loaders) return std::unexpected(fmt::format("loader not found: {}", id));
  return ctx.loaders->find(id);
}

struct IoSystemArgs {
  std::string io_system;
};

// Shared by the five commands that address one loader. Each registration decodes just the
// arguments it lists and the other fields keep their defaults; loader_get_machines, for example,
// fills only loader_id.
struct LoaderArgs {
  std::string loader_id;
  std::string path;
  nlohmann::json settings;
  core::VarMachineDto machine;
  std::vector<std::string> points;
};

// One definition of each repeated argument keeps its name and decoder the same in every command
// that lists it.
const auto kLoaderId = arg::text("loaderId", &LoaderArgs::loader_id);
const auto kMachine = arg::record("machine", "VarMachineDto", &LoaderArgs::machine, core::var_machine_from_json);

// Gives the generic list reader the one-argument form that arg::record takes, with read_string
// applied to the elements.
core::JsonResult<std::vector<std::string>> read_points(const core::JsonValue& value) {
  return core::read_list<std::string>(value, core::read_string);
}

// Without loaders, or when none accepts the I/O system, the answer is an empty array and not an
// error. Matches keep the order of loaders().
CommandOutcome list_loaders(HostContext& ctx, IoSystemArgs a) {
  core::OrderedJson out = core::OrderedJson::array();
  if (ctx.loaders) {
    for (const auto& loader : ctx.loaders->loaders()) {
      if (!loader->accepts(a.io_system)) continue;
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

CommandOutcome loader_set_file(HostContext& ctx, LoaderArgs a) {
  auto loader = find_loader(ctx, a.loader_id);
  if (!loader) return std::unexpected(loader.error());
  // The first dereference unwraps the expected, the arrow then goes through the LoaderPtr; the
  // check above has to come first.
  if (auto r = (*loader)->set_file(a.path); !r) return std::unexpected(r.error());
  return json_null_result();
}

// The settings may be any JSON value here; it is the loader that accepts or refuses them, and its
// error becomes the answer.
CommandOutcome loader_set_settings(HostContext& ctx, LoaderArgs a) {
  auto loader = find_loader(ctx, a.loader_id);
  if (!loader) return std::unexpected(loader.error());
  if (auto r = (*loader)->set_settings(a.settings); !r) return std::unexpected(r.error());
  return json_null_result();
}

// The local loader lives in the coroutine frame, so the LoaderPtr is held until the awaited call
// has finished.
asio::awaitable<CommandOutcome> loader_get_machines(HostContext& ctx, LoaderArgs a) {
  auto loader = find_loader(ctx, a.loader_id);
  if (!loader) co_return std::unexpected(loader.error());
  auto machines = co_await (*loader)->get_machines();
  if (!machines) co_return std::unexpected(machines.error());
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& m : *machines) out.push_back(core::to_ordered_json(m));
  co_return compact(out);
}

asio::awaitable<CommandOutcome> loader_get_points(HostContext& ctx, LoaderArgs a) {
  auto loader = find_loader(ctx, a.loader_id);
  if (!loader) co_return std::unexpected(loader.error());
  // The machine can be moved because nothing reads it afterwards.
  auto points = co_await (*loader)->get_points(std::move(a.machine));
  if (!points) co_return std::unexpected(points.error());
  co_return compact(core::OrderedJson(*points));
}

asio::awaitable<CommandOutcome> loader_get_variables(HostContext& ctx, LoaderArgs a) {
  auto loader = find_loader(ctx, a.loader_id);
  if (!loader) co_return std::unexpected(loader.error());
  auto result = co_await (*loader)->get_variables(std::move(a.machine), std::move(a.points));
  if (!result) co_return std::unexpected(result.error());
  // The front end gets the variables without the loader's comments.
  for (auto& v : result->variables) v.comment.clear();
  core::OrderedJson out = core::OrderedJson::object();
  out["variables"] = core::to_ordered_json(result->variables);
  // Metadata that is not an object, such as null or an array, is replaced by {}, so the front end
  // can rely on finding an object.
  out["metadata"] = core::to_ordered(result->metadata.is_object() ? result->metadata : core::JsonValue::object());
  co_return compact(out);
}

// A failed dialog and one closed without a choice both answer null. Otherwise only the first path
// is returned, as a JSON string.
asio::awaitable<CommandOutcome> pick_import_file(HostContext& ctx, NoArgs) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::Open;
  request.title = "Select import file";
  request.filters = {DialogFilter{"Import files", {"xml", "zip", "HarthSln", "HarthStd", "tpy"}}};
  auto ask = ctx.shell->ask_paths(std::move(request));
  // An asio awaitable can be moved but not copied, so the named one has to be moved into the
  // co_await.
  auto paths = co_await std::move(ask);
  if (!paths || paths->empty()) co_return json_null_result();
  co_return compact(core::OrderedJson(paths->front()));
}

// Unlike pick_import_file this always answers with an array: all chosen paths, or "[]" when the
// dialog failed or nothing was picked.
asio::awaitable<CommandOutcome> history_pick_files(HostContext& ctx, NoArgs) {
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
  table.define(
      inline_command<IoSystemArgs>("list_loaders", {arg::text("ioSystem", &IoSystemArgs::io_system)}, list_loaders));
  table.define(inline_command<LoaderArgs>("loader_set_file", {kLoaderId, arg::text("path", &LoaderArgs::path)},
                                          loader_set_file));
  table.define(inline_command<LoaderArgs>("loader_set_settings",
                                          {kLoaderId, arg::any("settings", "any JSON", &LoaderArgs::settings)},
                                          loader_set_settings));
  table.define(task_command<LoaderArgs>("loader_get_machines", {kLoaderId}, loader_get_machines));
  table.define(task_command<LoaderArgs>("loader_get_points", {kLoaderId, kMachine}, loader_get_points));
  // The points come from the caller, so a choice made from the loader_get_points answer can be
  // sent back as it is, as a list of texts.
  table.define(task_command<LoaderArgs>(
      "loader_get_variables",
      {kLoaderId, kMachine, arg::record("points", "list of texts", &LoaderArgs::points, read_points)},
      loader_get_variables));
  table.define(task_command<NoArgs>("pick_import_file", {}, pick_import_file));
  table.define(task_command<NoArgs>("history_pick_files", {}, history_pick_files));
}

}  // namespace korvidane::host
