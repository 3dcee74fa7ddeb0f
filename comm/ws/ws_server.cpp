/*
 * Accepts WebSocket clients over TCP and gives each socket a link that performs the server
 * handshake itself, on first use. The factory's bind calls end in CommWsServerConnector::bind,
 * which opens the acceptor and stores the settings; accept_on then wraps each socket in a ServedWs
 * holding copies of them and the shared message budget. ServedWs runs shake at most once, under
 * its mutex, and afterwards forwards to the link that shake returned. Accepting does not wait for
 * handshakes, so a slow client does not hold up the next one.
 */
#include "comm/ws/ws_server.hpp"

#include <atomic>
#include <optional>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>

#include "comm/common/transport_settings.hpp"
#include "comm/tcp/tcp_connect.hpp"
#include "comm/tcp/tcp_listener.hpp"
#include "comm/common/link_state.hpp"
#include "comm/ws/ws_link.hpp"
#include "core/async_mutex.hpp"

namespace korvidane::comm::ws {

using tcp = asio::ip::tcp;
namespace kvtcp = korvidane::comm::tcp;

core::JsonValue CommWsServerFactory::default_settings(std::string_view) const {
  return kvtcp::host_port_settings("0.0.0.0", 502);
}

std::expected<core::CommConnectorPtr, CommError> CommWsServerFactory::create_connector(const core::JsonValue&,
                                                                                       core::MessageLog) const {
  return std::unexpected(CommError::other("WsServer uses CommWsServerConnector directly, not create_connector"));
}

asio::awaitable<std::expected<std::unique_ptr<core::CommServerConnector>, CommError>> CommWsServerFactory::bind(
    std::string hostname, std::uint16_t port, core::MessageLog log) const {
  // The empty subprotocol means none is negotiated, and the 0 leaves the connector's own message
  // limit in place.
  return bind_for(std::move(hostname), port, std::move(log), {}, 0);
}

asio::awaitable<std::expected<std::unique_ptr<core::CommServerConnector>, CommError>> CommWsServerFactory::bind_for(
    std::string hostname, std::uint16_t port, core::MessageLog log, std::string_view subprotocol,
    std::size_t max_message) const {
  // The characters behind `subprotocol` are copied only when this coroutine first runs, so the
  // caller must keep them alive until then.
  auto bound = co_await CommWsServerConnector::bind(std::move(hostname), port, std::move(log), kHandshakeLimit,
                                                    std::string(subprotocol), max_message);
  if (!bound) co_return std::unexpected(bound.error());
  co_return std::unique_ptr<core::CommServerConnector>(std::move(*bound));
}

struct CommWsServerConnector::Listener {
  tcp::acceptor acceptor;
};

CommWsServerConnector::CommWsServerConnector(std::unique_ptr<Listener> listener, core::MessageLog log)
    : listener_(std::move(listener)), log_(std::move(log)) {}

// Defaulted here, where Listener is complete, because the unique_ptr member cannot delete an
// incomplete type.
CommWsServerConnector::~CommWsServerConnector() = default;

asio::awaitable<std::expected<std::unique_ptr<CommWsServerConnector>, CommError>> CommWsServerConnector::bind(
    std::string hostname, std::uint16_t port, core::MessageLog log, std::chrono::milliseconds handshake_limit,
    std::string subprotocol, std::size_t max_message, std::size_t budget) {
  auto acceptor = co_await kvtcp::bind_tcp_listener(std::move(hostname), port);
  if (!acceptor) co_return std::unexpected(CommError::io(acceptor.error()));
  log.add_info(fmt::format("WebSocket Server listening on :{}", port));
  auto connector = std::make_unique<CommWsServerConnector>(std::make_unique<Listener>(Listener{std::move(*acceptor)}),
                                                           std::move(log));
  // The constructor takes only the listener and the log. The rest is filled in before the
  // connector is handed out, since accept_on copies these values into each new link.
  connector->handshake_limit_ = handshake_limit;
  connector->subprotocol_ = std::move(subprotocol);
  if (max_message != 0) connector->max_message_ = max_message;
  // One budget for the whole listener, shared with every link so that it lives as long as the last
  // of them. With a total of 64 MiB, clients holding 40 and 20 fit; when the second grows to 30
  // the sum is 70, the 40 is cut and 30 remain held.
  connector->budget_ = std::make_shared<MessageBudget>(budget);
  co_return connector;
}

namespace {

// A client's link from the moment it is accepted. Its opening handshake runs in
// the client's own task (handshake, or the first read or write), within the
// listener's limit; from then on it is the plain WebSocket link. A failed
// handshake is logged and leaves this link down; the listener never hears of it.
class ServedWs final : public core::Comm {
 public:
  ServedWs(tcp::socket socket, tcp::endpoint peer, std::chrono::milliseconds limit, std::string subprotocol,
           std::size_t max_message, std::shared_ptr<MessageBudget> budget, core::MessageLog log)
      : socket_(std::move(socket)),
        peer_(std::move(peer)),
        limit_(limit),
        subprotocol_(std::move(subprotocol)),
        max_message_(max_message),
        budget_(std::move(budget)),
        log_(std::move(log)) {}

  asio::awaitable<std::expected<void, CommError>> handshake() override {
    // Once ready_ is set it stays set, so later calls need no lock.
    if (ready_) co_return std::expected<void, CommError>{};
    // A read and a write may both be the first; one of them shakes hands.
    auto guard = co_await mutex_.lock();
    if (!guard) co_return std::unexpected(CommError::cancelled(comm::kCancelledText));
    // The caller that waited for the lock may find the handshake already done, or failed, by the
    // one before it.
    if (ready_) co_return std::expected<void, CommError>{};
    // A failed handshake cannot be tried again, because shake has already moved the socket away;
    // later callers get the first error.
    if (failed_) co_return std::unexpected(*failed_);
    if (closed_) {
      failed_ = CommError::connection_failed("closed before its handshake");
      co_return std::unexpected(*failed_);
    }
    auto shaken = co_await shake();
    if (!shaken) {
      failed_ = shaken.error();
      // A link closed by its server mid-way (to make room) is the server's to tell.
      if (!closed_)
        log_.add_error(fmt::format("WebSocket handshake with {} failed: {}", kvtcp::endpoint_to_string(peer_),
                                   shaken.error().text()));
      co_return std::unexpected(shaken.error());
    }
    // link_ must be in place before ready_ is set: the other methods use link_ without the lock as
    // soon as they see ready_.
    link_ = std::move(*shaken);
    // A close() that came before ready_ was set could not reach this link, so it is passed on
    // here.
    if (closed_) link_->close();
    ready_ = true;
    co_return std::expected<void, CommError>{};
  }

  asio::awaitable<std::expected<std::size_t, CommError>> read(std::span<std::uint8_t> buffer) override {
    if (!ready_) {
      // Closed before any handshake reads as the end of the stream, not as an error.
      if (closed_) co_return 0;
      if (auto shaken = co_await handshake(); !shaken) co_return std::unexpected(shaken.error());
    }
    co_return co_await link_->read(buffer);
  }

  asio::awaitable<std::expected<void, CommError>> write(std::span<const std::uint8_t> data) override {
    if (!ready_) {
      // As on a closed CommWs, the data is dropped and success reported.
      if (closed_) co_return std::expected<void, CommError>{};
      if (auto shaken = co_await handshake(); !shaken) co_return std::unexpected(shaken.error());
    }
    // The handshake may have run first, so the caller's bytes must stay valid until the whole call
    // completes, not just for the time of a send.
    co_return co_await link_->write(data);
  }

  asio::awaitable<std::expected<void, CommError>> write_gather(
      std::span<const std::span<const std::uint8_t>> pieces) override {
    if (!ready_) {
      if (closed_) co_return std::expected<void, CommError>{};
      if (auto shaken = co_await handshake(); !shaken) co_return std::unexpected(shaken.error());
    }
    co_return co_await link_->write_gather(pieces);
  }

  // A link still waiting for its handshake counts as ok; only a close or a failed handshake takes
  // it down before ready_.
  bool is_ok() const override { return ready_ ? link_->is_ok() : !closed_ && !failed_; }
  bool at_message_end() const override { return ready_ && link_->at_message_end(); }
  void acknowledge_now() override {
    if (ready_) link_->acknowledge_now();
  }
  // Before and during the handshake the connection goes at once, its descriptor
  // with it, which ends a handshake under way; called then on the link's executor,
  // where the handshake runs.
  void close() override {
    // Set before anything is closed, so that a handshake ended by this close finds it and logs no
    // error.
    closed_ = true;
    if (ready_) {
      link_->close();
      return;
    }
    boost::system::error_code ignored;
    // During the handshake the socket has moved out of socket_ into the stream in shake's frame,
    // so it has to be closed through that.
    if (shaking_ != nullptr)
      beast::get_lowest_layer(*shaking_).close(ignored);
    else
      socket_.close(ignored);
  }

 private:
  asio::awaitable<std::expected<core::CommPtr, CommError>> shake() {
    WsStream ws(std::move(socket_));
    shaking_ = &ws;
    // Clears shaking_ on every way out of shake, before `ws` is destroyed, so that close() never
    // follows a pointer to a dead stream.
    struct Done {
      WsStream*& shaking;
      ~Done() { shaking = nullptr; }
    } done{shaking_};
    configure(ws, max_message_);
    // configure has set the handshake time-out to kHandshakeLimit; this listener's own limit
    // replaces it for the opening.
    websocket::stream_base::timeout bounded{};
    bounded.handshake_timeout = limit_;
    bounded.idle_timeout = websocket::stream_base::none();
    bounded.keep_alive_pings = false;
    ws.set_option(bounded);
    if (subprotocol_.empty()) {
      auto [hec] = co_await ws.async_accept(use_tuple);
      if (hec) co_return std::unexpected(CommError::connection_failed(hec.message()).as_transient());
    } else {
      // The answer depends on what the client offers, so the request is read here
      // first, within the same handshake limit.
      using namespace asio::experimental::awaitable_operators;
      beast::flat_buffer buffer;
      beast::http::request<beast::http::empty_body> request;
      // The request is read from the bare socket, where the stream's time-out does not apply, so a
      // timer bounds it.
      asio::steady_timer timer(co_await asio::this_coro::executor, limit_);
      // With use_tuple an error is an ordinary result, so a failed read also ends the race, as
      // index 0; index 1 means the timer ran out first. The loser is cancelled.
      auto raced = co_await (beast::http::async_read(ws.next_layer(), buffer, request, use_tuple) ||
                             timer.async_wait(use_tuple));
      if (raced.index() == 1) {
        co_return std::unexpected(CommError::connection_failed("handshake timed out").as_transient());
      }
      auto [rec, read_bytes] = std::get<0>(raced);
      if (rec) co_return std::unexpected(CommError::connection_failed(rec.message()).as_transient());
      // A request without the header gives an empty value, which offers nothing; the client is
      // then accepted with no subprotocol in the answer.
      if (offers_subprotocol(request[beast::http::field::sec_websocket_protocol], subprotocol_)) {
        ws.set_option(websocket::stream_base::decorator([pick = subprotocol_](websocket::response_type& response) {
          response.set(beast::http::field::sec_websocket_protocol, pick);
        }));
      }
      // The request is already off the socket, so it is passed in rather than read again.
      auto [hec] = co_await ws.async_accept(request, use_tuple);
      if (hec) co_return std::unexpected(CommError::connection_failed(hec.message()).as_transient());
    }
    // Puts kHandshakeLimit back as the time-out, which from here on bounds the closing exchange.
    configure(ws, max_message_);
    log_.add_info(fmt::format("WebSocket client connected: {}", kvtcp::endpoint_to_string(peer_)));
    co_return make_comm_ws(std::move(ws), log_, budget_, kvtcp::endpoint_to_string(peer_));
  }

  tcp::socket socket_;           // until the handshake takes it
  WsStream* shaking_ = nullptr;  // the stream while the handshake runs
  tcp::endpoint peer_;
  std::chrono::milliseconds limit_;
  std::string subprotocol_;
  std::size_t max_message_;
  std::shared_ptr<MessageBudget> budget_;
  core::MessageLog log_;
  core::AsyncMutex mutex_;
  core::CommPtr link_;
  // The first failure, returned to every later handshake, read or write that gets as far as the
  // lock.
  std::optional<CommError> failed_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace

asio::awaitable<std::expected<core::CommPtr, CommError>> CommWsServerConnector::accept() {
  // Without an executor of their own, clients run on the listener's.
  co_return co_await accept_on(listener_->acceptor.get_executor());
}

asio::awaitable<std::expected<core::CommPtr, CommError>> CommWsServerConnector::accept_on(
    asio::any_io_executor client_executor) {
  tcp::endpoint peer;
  auto socket = co_await kvtcp::accept_client(listener_->acceptor, client_executor, peer);
  if (!socket) co_return std::unexpected(socket.error());
  // The socket lives on the client's executor, where its handshake and then every
  // operation of the link run.
  co_return std::make_unique<ServedWs>(std::move(*socket), peer, handshake_limit_, subprotocol_, max_message_, budget_,
                                       log_);
}

std::uint16_t CommWsServerConnector::local_port() const { return kvtcp::listening_port(listener_->acceptor); }

// For "a, b" and "b": the first token "a" differs, the header shrinks to " b", and trimming leaves
// "b", a match. An empty header gives false.
bool offers_subprotocol(std::string_view header, std::string_view subprotocol) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    // Without a comma the count is npos, so the token is all that remains.
    auto token = header.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token == subprotocol) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace korvidane::comm::ws
