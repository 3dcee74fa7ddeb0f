// The snapshot commands: not part of this build yet. The module that brings them replaces this file whole.

#include "host/command_table.hpp"
#include "host/commands/families.hpp"

namespace korvidane::host {

void register_snapshot_commands(CommandTable& table) {
  for (const char* name :
       {"snapshot_list", "snapshot_get", "snapshot_take", "snapshot_delete", "snapshot_rename", "snapshot_apply",
        "snapshot_diff", "snapshot_export_json", "snapshot_import_json", "snapshot_import_json_file"}) {
    table.define_unavailable(name, name);
  }
}

}  // namespace korvidane::host
