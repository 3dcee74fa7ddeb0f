#pragma once
// The MCP server's HTTP side: the accept loop and one minimal HTTP/1.1 handler
// per accepted connection, written on the socket because the answers' exact
// bytes are fixed (status lines, header order, the 207-byte CORS preflight).
//
// The handler reads requests one after the other on a connection, answers the
// CORS preflight, passes POST /mcp bodies to the JSON-RPC dispatcher and keeps
// the connection open. It is safe to leave running: requests from a browser
// page of another origin are refused (DNS rebinding), and so is a Host that
// names no loopback address while the server listens on loopback only; lines,
// header counts, bodies, batches and their answers, open connections, the wait
// between requests and the time to send one are bounded, and a new client always
// finds a slot.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/stop_signal.hpp"

namespace korvidane::host {

struct AppState;
class ClientLoops;

namespace mcp {

inline constexpr std::size_t kMaxBody = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxLine = 8 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxBatch = 1000;
// The answers of one batch together: past it the batch's other requests are not
// run, so one request of a few bytes (list_variables) repeated cannot make an
// answer of many times the request's own bound. A single request is answered whole.
inline constexpr std::size_t kMaxBatchAnswer = 4 * 1024 * 1024;

// One accepted client: its socket and the timer that closes it when it waits too
// long between requests or takes too long over one. Touched only on its own
// executor (a single-threaded client loop, or a strand), but for the atomics,
// `descriptor` and `opened`, which the accept loop reads to choose a connection to
// close for a newcomer.
struct McpConnection {
  explicit McpConnection(boost::asio::ip::tcp::socket s);
  void close();
  // Sets the time by which the next step must be done, and wakes the watch so that
  // a deadline brought forward takes effect.
  void expire_at(std::chrono::steady_clock::time_point when);
  // Whether it has sent a whole request: one was answered, or bytes of one have
  // arrived that its loop has not read yet. Safe from any thread.
  bool has_sent() const;

  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;
  bool ended = false;
  const int descriptor;       // the socket's, read from other threads
  const std::int64_t opened;  // steady clock ticks
  // When its last request was answered (steady clock ticks); 0 until it has sent
  // a whole request.
  std::atomic<std::int64_t> last_answer{0};
  std::atomic<bool> answering{false};  // a request is being answered
};

// The open connections of one server, so that stopping the server closes them.
// Only weak references are kept: a connection is owned by its handler (and the
// tasks it started), and one that has ended is never reached from here, even
// before its handler has taken it off the list. Its atomics, `descriptor` and
// `opened` are the only members read from here, through a reference locked for
// the reading.
class McpConnections {
 public:
  // False (and nothing kept) once closed. When kMaxConnections are open one makes
  // room (it is closed on its own executor; see make_room), so a new client always
  // gets a slot at once; false only when every connection is answering a request
  // at that moment.
  bool add(const std::shared_ptr<McpConnection>& connection);
  void remove(const McpConnection* connection);
  // Takes the connection to close for a newcomer off the list, for the caller to
  // close on its own executor: of those answering no request now, the one open
  // longest among those that have not yet sent a whole request (but the newest of
  // them, while another can go), else the one that has gone longest without a
  // request answered. Null when there is none.
  std::shared_ptr<McpConnection> make_room();
  // Closes every open connection on its own executor and refuses new ones.
  void close_all();
  std::size_t size() const;

 private:
  struct Entry {
    const McpConnection* key;  // identifies the entry; never dereferenced
    std::weak_ptr<McpConnection> connection;
  };
  // make_room's choice; caller holds mutex_. Entries whose connection is gone are
  // dropped on the way.
  std::shared_ptr<McpConnection> take_oldest();
  void erase_at(std::size_t i);

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<Entry> open_;
};

// What every connection of one server shares.
struct McpServerShared {
  std::shared_ptr<AppState> state;
  std::shared_ptr<std::atomic<std::uint32_t>> clients = std::make_shared<std::atomic<std::uint32_t>>(0);
  McpConnections connections;
  bool loopback_only = true;
  std::chrono::milliseconds idle_timeout{10'000};      // between requests
  std::chrono::milliseconds request_timeout{30'000};  // for one request, once begun
  // Sees each request body before it is answered; tests stand in it for an
  // answer that throws or one that takes long. Set before the first client connects.
  std::function<void(std::string_view body)> before_answer;
};

// Serves one connection until the client closes it, a read or write fails, a
// reply that closes is written, or the connection is closed from outside.
boost::asio::awaitable<void> handle_mcp_connection(std::shared_ptr<McpConnection> connection,
                                                   std::shared_ptr<McpServerShared> shared);

// Marks the connection ended, closes it and takes it out of the open ones; a
// second call does nothing more.
void end_mcp_connection(McpConnection& connection, McpServerShared& shared);

// Adds "MCP: " + `line` to the App Log.
void mcp_log_line(AppState& state, const std::string& line);

// Accepts clients until `shutdown` fires, then closes the listener. Each client
// is accepted onto the next client loop (or a strand of the loop's own executor
// when there are none) and served there by handle_mcp_connection.
boost::asio::awaitable<void> run_accept_loop(boost::asio::ip::tcp::acceptor acceptor, core::StopSignal shutdown,
                                             std::shared_ptr<McpServerShared> shared, ClientLoops* loops);

// Header-line helpers, exposed for tests.
bool is_loopback_origin(std::string_view origin);
bool is_loopback_host(std::string_view host);

}  // namespace mcp
}  // namespace korvidane::host
