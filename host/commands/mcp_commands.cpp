// The MCP server commands: not part of this build yet. The module that brings them replaces this file whole.

#include "host/command_table.hpp"
#include "host/commands/families.hpp"

namespace korvidane::host {

void register_mcp_commands(CommandTable& table) {
  for (const char* name : {"mcp_set_config", "mcp_status"}) {
    table.define_unavailable(name, name);
  }
}

}  // namespace korvidane::host
