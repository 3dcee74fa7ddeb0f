#pragma once
// The one road by which a value reaches the live connection: appended to the
// pending writes, which the session takes whole at the start of its next cycle.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/app_state.hpp"

namespace korvidane::host {

inline void queue_write(AppState& state, std::string name, nlohmann::json value) {
  state.pending_writes.with([&](auto& queue) { queue.emplace_back(std::move(name), std::move(value)); });
}

}  // namespace korvidane::host
