#pragma once
// One registration function per command family; each lives in its own file of
// host/commands/ and may be replaced whole by the module that takes the family over.

namespace korvidane::host {

class CommandTable;

void register_registry_commands(CommandTable& table);         // get_registry, get_network_info
void register_connection_commands(CommandTable& table);       // the connection store commands
void register_connection_file_commands(CommandTable& table);  // save/open a connection file
void register_runtime_commands(CommandTable& table);          // runtime_get/set, mcp_get_config
void register_memory_decode_commands(CommandTable& table);    // connection_memory_decode
void register_live_commands(CommandTable& table);             // sessions, stats, memory, write, server
void register_mcp_commands(CommandTable& table);              // mcp_set_config, mcp_status
void register_loader_commands(CommandTable& table);           // loaders and their file pickers
void register_browse_commands(CommandTable& table);           // OPC DA / OPC UA browse
void register_log_commands(CommandTable& table);              // log analysis
void register_snapshot_commands(CommandTable& table);         // snapshots
void register_replay_commands(CommandTable& table);           // recordings and playback

}  // namespace korvidane::host
