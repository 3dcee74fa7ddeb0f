#pragma once
// What every command reaches: the application state, the registry and the
// loaders, the two stores, the protection of secret settings and the shell.
// Cheap to copy into tasks.

#include <memory>

#include "plugin/data_dirs.hpp"

namespace korvidane::core {
class Registry;
class LoaderList;
}  // namespace korvidane::core

namespace korvidane::host {

struct AppState;
class ConnectionStore;
class RuntimeStore;
class SecretBox;
class Shell;

class HostContext {
 public:
  std::shared_ptr<AppState> state;
  std::shared_ptr<const core::Registry> registry;  // built once at set-up
  std::shared_ptr<const core::LoaderList> loaders;
  std::shared_ptr<ConnectionStore> connections;
  std::shared_ptr<RuntimeStore> runtime;
  std::shared_ptr<SecretBox> secrets;
  DataDirs dirs;
  Shell* shell = nullptr;  // lives as long as the process serves commands
};

}  // namespace korvidane::host
