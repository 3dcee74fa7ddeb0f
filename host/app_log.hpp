#pragma once
// The App Log: the host's own log source, the ring of at most 50,000 entries that
// the live session writes, held in AppState.app_log as part of the log store.

#include <string_view>

#include "log/log_entry.hpp"
#include "log/log_store.hpp"

namespace korvidane::host {

struct AppState;

using log::AppLog;
using log::format_time_of_day;
using log::LogEntry;
using log::LogEntryType;
using log::LogStore;

// Adds `message` to the App Log, stamped with the wall clock now.
void app_log_line(AppState& state, std::string_view message);

}  // namespace korvidane::host
