// The OPC DA and OPC UA browse commands: not part of this build yet. The module that brings them replaces this file
// whole.

#include "host/command_table.hpp"
#include "host/commands/families.hpp"

namespace korvidane::host {

void register_browse_commands(CommandTable& table) {
  for (const char* name : {"opc_da_browse", "opc_ua_browse"}) {
    table.define_unavailable(name, name);
  }
}

}  // namespace korvidane::host
