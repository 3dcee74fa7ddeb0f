#pragma once
// The clients one simulated server holds, and the watch over each of them.
//
// A server holds at most kMaxServerClients clients from outside. The link of each
// is watched for the time of its last complete request (Comm::note_request): when
// the server is full, or accepting fails for want of file descriptors, the client
// that has gone longest without a request is closed to make room, so that a new
// client is always served. A client of a server that expects requests and has sent
// none kFirstRequestLimit after connecting is closed; once it has sent one it may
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
  std::atomic<std::int64_t> last_request_;
  std::atomic<bool> requested_{false};
  core::StopSignal evicted_;
  core::StopSignal released_;
  mutable std::mutex reason_mutex_;
  std::string reason_;
};

class ServerClients {
 public:
  explicit ServerClients(std::size_t limit = kMaxServerClients) : limit_(limit) {}

  void add(std::shared_ptr<ServerClient> client);
  void remove(const ServerClient* client);
  bool full() const;
  // Takes the client that has gone longest without a request off the list and
  // evicts it with `why`; null when none is held.
  std::shared_ptr<ServerClient> make_room(const std::string& why);

 private:
  const std::size_t limit_;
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
