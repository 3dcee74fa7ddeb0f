// The registrar: collects what the modules add and orders it by rank.

#include "plugin/modules.hpp"

#include <algorithm>

namespace korvidane::host {

// The rank holds for each comm and io factory added from here until the next call, so a module
// calls this before it adds any. The name is not used.
void ModuleRegistrar::begin_module(std::string_view, int rank) { rank_ = rank; }

void ModuleRegistrar::add_comm(std::unique_ptr<const core::CommFactory> factory) {
  comms_.push_back({rank_, std::move(factory)});
}

void ModuleRegistrar::add_io(std::unique_ptr<const core::IoFactory> factory) {
  ios_.push_back({rank_, std::move(factory)});
}

// A loader brings its own position, which is compared only with other loaders' positions; the
// current module's rank plays no part.
void ModuleRegistrar::add_loader(int position, core::LoaderPtr loader) {
  loaders_.push_back({position, std::move(loader)});
}

void ModuleRegistrar::define(ModuleCommand command) { commands_.push_back(std::move(command)); }

void ModuleRegistrar::define_inline(std::string_view name, InlineCommand body) {
  commands_.push_back(ModuleCommand{std::string(name), std::move(body), {}});
}

void ModuleRegistrar::define_task(std::string_view name, TaskCommand body) {
  commands_.push_back(ModuleCommand{std::string(name), {}, std::move(body)});
}

// The built task is made from `body` before `body` is moved into the last field: a braced list is
// evaluated left to right, so swapping the two would build the task from a moved-from function.
void ModuleRegistrar::define_streamed_task(std::string_view name, StreamedTaskCommand body) {
  commands_.push_back(ModuleCommand{std::string(name), {}, built_task(body), std::move(body)});
}

// Callable only on an rvalue, because it moves the collected items out and leaves the registrar
// spent.
Modules ModuleRegistrar::finish() && {
  auto by_rank = [](const auto& a, const auto& b) { return a.rank < b.rank; };

  // Stable, so equal ranks keep the order they were added in: ranks 20, 10, 10 come out as the
  // second, the third, then the first. Commands are not sorted and keep their order of definition.
  std::stable_sort(comms_.begin(), comms_.end(), by_rank);
  std::stable_sort(ios_.begin(), ios_.end(), by_rank);
  std::stable_sort(loaders_.begin(), loaders_.end(), by_rank);

  auto registry = std::make_shared<core::Registry>();
  for (auto& c : comms_) registry->add_comm(std::move(c.item));
  for (auto& i : ios_) registry->add_io(std::move(i.item));
  std::vector<core::LoaderPtr> loaders;
  for (auto& l : loaders_) loaders.push_back(std::move(l.item));

  Modules out;
  out.registry = std::move(registry);
  out.loaders = std::make_shared<core::LoaderList>(std::move(loaders));
  out.commands = std::move(commands_);
  return out;
}

Modules load_modules(RegisterModules register_modules, HostServices services) {
  ModuleRegistrar registrar(std::move(services));
  // A null function is allowed and yields an empty registry, no loaders and no commands.
  if (register_modules != nullptr) register_modules(registrar);
  return std::move(registrar).finish();
}

}  // namespace korvidane::host
