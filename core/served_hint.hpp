#pragma once
// A hint from a served client's link to the event loop that runs it: the link
// has just read a request, so its client is likely to send the next one within
// microseconds of the reply. The loop reads and clears the hint after running
// its handlers; see host/shell/client_loops.cpp. Per thread, so no lock.

#include <utility>

namespace korvidane::core {

namespace detail {
inline thread_local bool client_active = false;
}

/// Called by a served link after a read that returned bytes.
inline void hint_client_active() { detail::client_active = true; }

/// Whether a served link on this thread read something since the last call; clears the hint.
inline bool take_client_active_hint() { return std::exchange(detail::client_active, false); }

}  // namespace korvidane::core
