// The log analysis commands: not part of this build yet. The module that brings them replaces this file whole.

#include "host/command_table.hpp"
#include "host/commands/families.hpp"

namespace korvidane::host {

void register_log_commands(CommandTable& table) {
  for (const char* name : {"log_get_sources", "log_add_file", "log_add_file_content", "log_scan_paths", "log_table",
                           "log_remove_file", "log_query", "log_value_at_time", "log_set_mark", "log_variable_names",
                           "log_export", "log_set_variable_ignored", "log_get_ignored_variables"}) {
    table.define_unavailable(name, name);
  }
}

}  // namespace korvidane::host
