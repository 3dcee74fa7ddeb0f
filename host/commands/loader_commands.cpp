// The project loader commands: not part of this build yet. The module that brings them replaces this file whole.

#include "host/command_table.hpp"
#include "host/commands/families.hpp"

namespace korvidane::host {

void register_loader_commands(CommandTable& table) {
  for (const char* name : {
           "list_loaders",
           "loader_set_file",
           "loader_set_settings",
           "loader_get_machines",
           "loader_get_points",
           "loader_get_variables",
           "pick_import_file",
           "history_pick_files"}) {
    table.define_unavailable(name, name);
  }
}

}  // namespace korvidane::host
