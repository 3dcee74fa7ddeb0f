#pragma once
// The App Log: the host's own log source, the ring of at most 50,000 entries that
// the live session writes, held in AppState.app_log as part of the log store.

#include "log/log_entry.hpp"
#include "log/log_store.hpp"

namespace korvidane::host {

using log::AppLog;
using log::format_time_of_day;
using log::LogEntry;
using log::LogEntryType;
using log::LogStore;

}  // namespace korvidane::host
