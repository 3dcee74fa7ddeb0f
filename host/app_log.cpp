/*
 * Builds the entry before taking the log's lock, so that the lock is held for the push alone.
 */
#include "host/app_log.hpp"

#include "core/session_config.hpp"
#include "host/app_state.hpp"

namespace korvidane::host {

void app_log_line(AppState& state, std::string_view message) {
  auto entry = LogEntry::app_message(static_cast<std::int64_t>(core::now_ms()), message);
  state.app_log.with([&](LogStore& log) { log.app_log.push(std::move(entry)); });
}

}  // namespace korvidane::host
