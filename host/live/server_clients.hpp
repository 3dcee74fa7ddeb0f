#pragma once
// The clients one simulated server holds, and the watch over each of them.
//
// A server holds at most kMaxServerClients clients from outside, and no more
// than the process' descriptor limit leaves after the reserve of
// core::clients_within_descriptors, so that the MCP server, the bridge's file
// commands and the live session keep descriptors of their own. When the server
// is full, or accepting fails for want of file descriptors, one client is
// closed to make room, so that a new client is always served:
// - a connection that has not yet sent a complete request (Comm::note_request)
//   goes before any client that has, the one connected longest first: a burst
//   of newcomers that send nothing makes room among themselves, never at the
//   cost of a master that polls. Clients of a server that never hears from them
//   (Barcode) are all of this kind, so there the one connected longest goes;
// - among clients that have sent one, the one longest without a request goes.
// A client of a server that expects requests and has sent none
// kFirstRequestLimit after connecting is closed; once it has sent one it may
// stay quiet as long as it likes (a master that polls once a minute).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "core/io.hpp"
#include "core/message_log.hpp"
#include "core/stop_signal.hpp"

namespace korvidane::host {

inline constexpr std::size_t kMaxServerClients = 1000;
inline constexpr std::chrono::seconds kFirstRequestLimit{10};

// One accepted client. Its requests are noted from the client's own loop; the
// accept loop reads the time and fires the signals from its own.
class ServerClient {
 public:
  ServerClient();

  void note_request() noexcept;
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
  // Steady-clock ticks of the connection.
  std::int64_t connected_at() const noexcept { return connected_at_; }
  // Steady-clock ticks of the last request, or of the connection while it has sent none.
  std::int64_t last_request() const noexcept { return last_request_.load(std::memory_order_relaxed); }

  // Fired to close the client; `why` says so in the server's message log.
  void evict(std::string why);
  const core::StopSignal& evicted() const { return evicted_; }
  std::string eviction_reason() const;
  // Fired by the client's task once it has ended and released the link.
  void mark_released();
  const core::StopSignal& released() const { return released_; }

 private:
  const std::int64_t connected_at_;
  std::atomic<std::int64_t> last_request_;
  std::atomic<bool> requested_{false};
  core::StopSignal evicted_;
  core::StopSignal released_;
  mutable std::mutex reason_mutex_;
  std::string reason_;
};

class ServerClients {
 public:
  explicit ServerClients(std::size_t own_limit = kMaxServerClients) : own_limit_(own_limit) {}

  void add(std::shared_ptr<ServerClient> client);
  void remove(const ServerClient* client);
  // The own limit, or less where the descriptor limit (read at each call) leaves less.
  std::size_t limit() const;
  bool full() const;
  // Takes the client to close first (see above) off the list and evicts it with
  // `why`; null when none is held.
  std::shared_ptr<ServerClient> make_room(const std::string& why);

 private:
  const std::size_t own_limit_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ServerClient>> held_;
};

// The link of an accepted client, with its requests noted on `client`. Every
// other operation goes to `link` unchanged.
core::CommPtr watch_link(std::shared_ptr<core::Comm> link, std::shared_ptr<ServerClient> client);

// Runs the opening handshake of an accepted client's link (WebSocket). A client
// evicted meanwhile has its link closed at once, which ends the handshake and
// frees its descriptor, with a line in `log`.
boost::asio::awaitable<std::expected<void, core::CommError>> handshake_watched(std::shared_ptr<core::Comm> link,
                                                                               std::shared_ptr<ServerClient> client,
                                                                               core::MessageLog log);

// Serves one accepted client with `handler` until the handler ends, the client is
// evicted, or — for a handler that expects requests — it has sent none within
// kFirstRequestLimit. A client closed here gets a line in `log`; its link is
// closed first, so that the handler ends as on any closed link.
boost::asio::awaitable<void> serve_watched(core::ServerHandlerPtr handler, std::shared_ptr<core::Comm> link,
                                           std::shared_ptr<ServerClient> client, core::MessageLog log);

}  // namespace korvidane::host
