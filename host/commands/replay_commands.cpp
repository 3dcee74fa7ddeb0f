// The recording and playback commands: not part of this build yet. The module that brings them replaces this file
// whole.

#include "host/command_table.hpp"
#include "host/commands/families.hpp"

namespace korvidane::host {

void register_replay_commands(CommandTable& table) {
  for (const char* name : {"replay_list",
                           "replay_get",
                           "replay_delete",
                           "replay_rename",
                           "replay_export_json",
                           "replay_import_json",
                           "replay_import_json_file",
                           "replay_save",
                           "replay_record_start",
                           "replay_record_stop",
                           "replay_from_log",
                           "replay_create_snapshot",
                           "replay_play",
                           "replay_stop",
                           "replay_pause",
                           "replay_resume",
                           "replay_seek",
                           "replay_set_speed",
                           "replay_set_cycle",
                           "replay_state"}) {
    table.define_unavailable(name, name);
  }
}

}  // namespace korvidane::host
