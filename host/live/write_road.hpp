#pragma once
// The one road by which a value reaches the live connection: appended to the
// pending writes, which the session takes whole at the start of its next cycle.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app_state.hpp"

namespace korvidane::host {

using PendingWrite = std::pair<std::string, nlohmann::json>;

inline void queue_write(AppState& state, std::string name, nlohmann::json value) {
  state.pending_writes.with([&](auto& queue) { queue.emplace_back(std::move(name), std::move(value)); });
}

// Appends the writes as one block under one lock, in order.
void queue_writes(AppState& state, std::vector<PendingWrite> writes);

// With no session to take them, queued writes would pile up for ever; a
// writer that queues by itself (playback) stops at this many.
inline constexpr std::size_t kPendingWriteCap = 100'000;

// As queue_writes, but while no live session runs the queue is not let grow
// past `cap`: the writes that do not fit are dropped. Gives how many were.
std::size_t queue_writes_capped(AppState& state, const std::vector<PendingWrite>& writes,
                                std::size_t cap = kPendingWriteCap);

}  // namespace korvidane::host
