/*
 * Appends blocks of writes to the pending queue, each within a single locked call; the capped form
 * first checks whether a session runs.
 */
#include "host/live/write_road.hpp"

namespace korvidane::host {

void queue_writes(AppState& state, std::vector<PendingWrite> writes) {
  state.pending_writes.with([&](auto& queue) {
    for (auto& w : writes) queue.push_back(std::move(w));
  });
}

std::size_t queue_writes_capped(AppState& state, const std::vector<PendingWrite>& writes, std::size_t cap) {
  const bool session_runs = state.session.with([](const auto& session) { return session.has_value(); });
  return state.pending_writes.with([&](auto& queue) -> std::size_t {
    std::size_t room = writes.size();
    // The size test comes first because the unsigned subtraction would wrap. With cap 100, 98
    // queued and 5 writes, room is 2 and 3 is returned.
    if (!session_runs) room = queue.size() >= cap ? 0 : std::min(room, cap - queue.size());
    queue.insert(queue.end(), writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(room));
    return writes.size() - room;
  });
}

}  // namespace korvidane::host
