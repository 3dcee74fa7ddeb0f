#include "comm/ws/comm_ws.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "comm/common/link_state.hpp"
#include "comm/common/transport_settings.hpp"
#include "comm/tcp/tcp_connect.hpp"
#include "comm/tcp/tcp_listener.hpp"
#include "comm/ws/ws_url.hpp"
#include "core/async_mutex.hpp"
#include "core/session_config.hpp"

namespace korvidane::comm::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
namespace kvtcp = korvidane::comm::tcp;
using core::CommError;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kCancelled = comm::kCancelledText;
using comm::cancelled;

using WsStream = websocket::stream<tcp::socket>;

/// The settings both roles share: one frame per message, the message limit, no
/// time-outs and no keep-alive pings of the WebSocket layer.
void configure(WsStream& ws) {
  ws.auto_fragment(false);
  ws.read_message_max(kMaxMessageBytes);
  ws.binary(true);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = websocket::stream_base::none();
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
}

// The WebSocket connection and what a read in progress hands over. Shared with the
// background read below, so that it outlives a CommWs released while a read is pending.
struct WsState {
  explicit WsState(WsStream stream) : ws(std::move(stream)), inbox(ws.get_executor(), 1) {}

  WsStream ws;
  // The outcome of one message read: the layer's error (none, closed, or a failure) and
  // the message's bytes.
  asio::experimental::concurrent_channel<void(boost::system::error_code, boost::system::error_code,
                                              std::vector<std::uint8_t>)>
      inbox;
  bool reading = false;  // a message read is in flight; guarded by the stream mutex
};

// One message read, run apart from the caller. Beast cannot give up a read half-way
// without breaking the stream, so a caller that abandons its read (a time-out raced
// against it, say) only stops waiting: the read goes on here and the next read of the
// CommWs takes its message.
asio::awaitable<void> read_message(std::shared_ptr<WsState> state) {
  beast::flat_buffer buffer;
  auto [ec, size] = co_await state->ws.async_read(buffer, use_tuple);
  // Acknowledge at once, as CommTcp does: a peer with Nagle's algorithm on would hold
  // its next message until our delayed ACK.
  if (!ec) comm::acknowledge_now(state->ws.next_layer());
  const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
  std::vector<std::uint8_t> message(data, data + buffer.size());
  co_await state->inbox.async_send(boost::system::error_code{}, ec, std::move(message), use_tuple);
}

class CommWs final : public core::Comm {
 public:
  CommWs(WsStream ws, core::MessageLog log) : state_(std::make_shared<WsState>(std::move(ws))), link_(std::move(log)) {}

  ~CommWs() override {
    // Ends a read still in flight; the connection closes without a Close frame.
    boost::system::error_code ignored;
    state_->ws.next_layer().close(ignored);
  }

  asio::awaitable<std::expected<std::size_t, CommError>> read(std::span<std::uint8_t> buffer) override {
    if (!link_.connected()) co_return 0;
    if (auto n = take_pending(buffer)) co_return *n;
    auto guard = co_await stream_mutex_.lock();
    if (!guard) co_return std::unexpected(CommError::other(kCancelled));
    if (!link_.connected()) co_return 0;
    // Another read may have refilled the queue while this one waited for the stream.
    if (auto n = take_pending(buffer)) co_return *n;
    while (true) {
      if (!state_->reading) {
        state_->reading = true;
        // On the caller's executor (its strand, when it has one), as Beast wants
        // its reads and writes on one strand.
        asio::co_spawn(co_await asio::this_coro::executor, read_message(state_), asio::detached);
      }
      auto [wait_ec, ec, message] = co_await state_->inbox.async_receive(use_tuple);
      if (wait_ec) co_return std::unexpected(CommError::other(kCancelled));
      state_->reading = false;
      if (ec == websocket::error::closed) {
        link_.close();
        co_return 0;
      }
      if (ec) co_return std::unexpected(fail(ec.message()));
      // An empty message carries no data; it does not end the stream.
      if (message.empty()) continue;
      const std::size_t count = std::min(message.size(), buffer.size());
      std::memcpy(buffer.data(), message.data(), count);
      message_end_.store(count == message.size());
      if (count < message.size()) {
        std::lock_guard lock(pending_mutex_);
        pending_.assign(message.begin() + static_cast<long>(count), message.end());
        pending_offset_ = 0;
      }
      co_return count;
    }
  }

  asio::awaitable<std::expected<void, CommError>> write(std::span<const std::uint8_t> data) override {
    if (!link_.connected()) co_return std::expected<void, CommError>{};
    auto guard = co_await stream_mutex_.lock();
    if (!guard) co_return std::unexpected(CommError::other(kCancelled));
    if (!link_.connected()) co_return std::expected<void, CommError>{};
    // A read abandoned by its caller may still be in flight; Beast takes one read and
    // one write at a time, so the write goes ahead beside it.
    state_->ws.binary(true);
    auto [ec, n] = co_await state_->ws.async_write(asio::buffer(data.data(), data.size()), use_tuple);
    if (ec && ec != websocket::error::closed) {
      if (co_await cancelled(ec)) co_return std::unexpected(CommError::other(kCancelled));
      co_return std::unexpected(fail(ec.message()));
    }
    co_return std::expected<void, CommError>{};
  }

  bool is_ok() const override { return link_.connected(); }
  bool at_message_end() const override { return message_end_.load(); }
  void close() override { link_.close(); }

 private:
  /// Serves the rest of the last message first, alone; nothing when the queue is empty.
  std::optional<std::size_t> take_pending(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(pending_mutex_);
    const std::size_t left = pending_.size() - pending_offset_;
    if (left == 0) return std::nullopt;
    const std::size_t count = std::min(left, buffer.size());
    std::memcpy(buffer.data(), pending_.data() + pending_offset_, count);
    pending_offset_ += count;
    message_end_.store(pending_offset_ == pending_.size());
    if (pending_offset_ == pending_.size()) {
      pending_.clear();
      pending_offset_ = 0;
    }
    return count;
  }

  CommError fail(std::string text) { return link_.fail(std::move(text)); }

  std::shared_ptr<WsState> state_;
  core::AsyncMutex stream_mutex_;
  std::mutex pending_mutex_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_offset_ = 0;
  std::atomic<bool> message_end_{false};
  LinkState link_;
};

}  // namespace

core::JsonValue CommWsClientFactory::default_settings(std::string_view) const {
  return core::JsonValue{{"endpoint", "ws://127.0.0.1:502"}};
}

std::expected<core::CommConnectorPtr, CommError> CommWsClientFactory::create_connector(const core::JsonValue& settings,
                                                                                       core::MessageLog log) const {
  auto endpoint = core::CommSettings(settings).require_str("endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::make_unique<CommWsClientConnector>(std::move(*endpoint), std::move(log));
}

std::expected<core::CommConnectorPtr, CommError> CommWsClientFactory::create_connector_for(
    const core::JsonValue& settings, core::MessageLog log, std::string_view subprotocol) const {
  auto endpoint = core::CommSettings(settings).require_str("endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto connector = std::make_unique<CommWsClientConnector>(std::move(*endpoint), std::move(log));
  connector->set_subprotocol(std::string(subprotocol));
  return connector;
}

asio::awaitable<std::expected<core::CommPtr, CommError>> CommWsClientConnector::open() {
  auto url = parse_ws_url(endpoint_);
  if (!url) co_return std::unexpected(CommError::connection_failed(url.error()));
  auto socket = co_await kvtcp::connect_tcp(url->host, url->port);
  if (!socket) co_return std::unexpected(CommError::connection_failed(socket.error()));
  WsStream ws(std::move(*socket));
  configure(ws);
  if (!subprotocol_.empty()) {
    ws.set_option(websocket::stream_base::decorator([offer = subprotocol_](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol, offer);
    }));
  }
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url->host_header, url->target, use_tuple);
  if (ec) co_return std::unexpected(CommError::connection_failed(ec.message()));
  const auto picked = response.find(beast::http::field::sec_websocket_protocol);
  if (picked != response.end()) {
    // A server that picks a subprotocol we did not offer speaks something else.
    if (subprotocol_.empty()) {
      co_return std::unexpected(CommError::connection_failed("Server sent a subprotocol but none was requested"));
    }
    if (picked->value() != subprotocol_) {
      co_return std::unexpected(CommError::connection_failed(fmt::format(
          "Server selected subprotocol '{}' but '{}' was requested", std::string_view(picked->value()), subprotocol_)));
    }
  }
  log_.add_info(fmt::format("WebSocket connected to: {}", endpoint_));
  co_return std::make_unique<CommWs>(std::move(ws), log_);
}

core::JsonValue CommWsServerFactory::default_settings(std::string_view) const {
  return kvtcp::host_port_settings("0.0.0.0", 502);
}

std::expected<core::CommConnectorPtr, CommError> CommWsServerFactory::create_connector(const core::JsonValue&,
                                                                                       core::MessageLog) const {
  return std::unexpected(CommError::other("WsServer uses CommWsServerConnector directly, not create_connector"));
}

asio::awaitable<std::expected<std::unique_ptr<core::CommServerConnector>, CommError>> CommWsServerFactory::bind(
    std::string hostname, std::uint16_t port, core::MessageLog log) const {
  auto bound = co_await CommWsServerConnector::bind(std::move(hostname), port, std::move(log));
  if (!bound) co_return std::unexpected(bound.error());
  co_return std::unique_ptr<core::CommServerConnector>(std::move(*bound));
}

asio::awaitable<std::expected<std::unique_ptr<core::CommServerConnector>, CommError>> CommWsServerFactory::bind_for(
    std::string hostname, std::uint16_t port, core::MessageLog log, std::string_view subprotocol) const {
  auto bound = co_await CommWsServerConnector::bind(std::move(hostname), port, std::move(log), kHandshakeLimit,
                                                    std::string(subprotocol));
  if (!bound) co_return std::unexpected(bound.error());
  co_return std::unique_ptr<core::CommServerConnector>(std::move(*bound));
}

struct CommWsServerConnector::Listener {
  tcp::acceptor acceptor;
};

CommWsServerConnector::CommWsServerConnector(std::unique_ptr<Listener> listener, core::MessageLog log)
    : listener_(std::move(listener)), log_(std::move(log)) {}

CommWsServerConnector::~CommWsServerConnector() = default;

asio::awaitable<std::expected<std::unique_ptr<CommWsServerConnector>, CommError>> CommWsServerConnector::bind(
    std::string hostname, std::uint16_t port, core::MessageLog log, std::chrono::milliseconds handshake_limit,
    std::string subprotocol) {
  auto acceptor = co_await kvtcp::bind_tcp_listener(std::move(hostname), port);
  if (!acceptor) co_return std::unexpected(CommError::io(acceptor.error()));
  log.add_info(fmt::format("WebSocket Server listening on :{}", port));
  auto connector = std::make_unique<CommWsServerConnector>(std::make_unique<Listener>(Listener{std::move(*acceptor)}),
                                                           std::move(log));
  connector->handshake_limit_ = handshake_limit;
  connector->subprotocol_ = std::move(subprotocol);
  co_return connector;
}

asio::awaitable<std::expected<core::CommPtr, CommError>> CommWsServerConnector::accept() {
  co_return co_await accept_on(listener_->acceptor.get_executor());
}

asio::awaitable<std::expected<core::CommPtr, CommError>> CommWsServerConnector::accept_on(
    asio::any_io_executor client_executor) {
  tcp::endpoint peer;
  auto [aec, socket] = co_await listener_->acceptor.async_accept(client_executor, peer, use_tuple);
  if (aec) {
    if (kvtcp::is_transient_accept_error(aec)) co_return std::unexpected(CommError::transient_io(aec.message()));
    co_return std::unexpected(CommError::io(aec.message()));
  }
  kvtcp::set_no_delay(socket);
  // The handshake runs where the link will live, so that the stream's own
  // timers and operations all stay on one executor.
  auto handshake = [](tcp::socket socket, std::chrono::milliseconds limit, core::MessageLog log, tcp::endpoint peer,
                      std::string subprotocol) -> asio::awaitable<std::expected<core::CommPtr, CommError>> {
    WsStream ws(std::move(socket));
    configure(ws);
    websocket::stream_base::timeout bounded{};
    bounded.handshake_timeout = limit;
    bounded.idle_timeout = websocket::stream_base::none();
    bounded.keep_alive_pings = false;
    ws.set_option(bounded);
    // One client failing its handshake says nothing about the listener.
    if (subprotocol.empty()) {
      auto [hec] = co_await ws.async_accept(use_tuple);
      if (hec) co_return std::unexpected(CommError::connection_failed(hec.message()).as_transient());
    } else {
      // The answer depends on what the client offers, so the request is read here
      // first, within the same handshake limit.
      using namespace asio::experimental::awaitable_operators;
      beast::flat_buffer buffer;
      beast::http::request<beast::http::empty_body> request;
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      auto raced = co_await (beast::http::async_read(ws.next_layer(), buffer, request, use_tuple) ||
                             timer.async_wait(use_tuple));
      if (raced.index() == 1) {
        co_return std::unexpected(CommError::connection_failed("handshake timed out").as_transient());
      }
      auto [rec, read_bytes] = std::get<0>(raced);
      if (rec) co_return std::unexpected(CommError::connection_failed(rec.message()).as_transient());
      if (offers_subprotocol(request[beast::http::field::sec_websocket_protocol], subprotocol)) {
        ws.set_option(websocket::stream_base::decorator([pick = subprotocol](websocket::response_type& response) {
          response.set(beast::http::field::sec_websocket_protocol, pick);
        }));
      }
      auto [hec] = co_await ws.async_accept(request, use_tuple);
      if (hec) co_return std::unexpected(CommError::connection_failed(hec.message()).as_transient());
    }
    configure(ws);
    log.add_info(fmt::format("WebSocket client connected: {}", kvtcp::endpoint_to_string(peer)));
    co_return std::make_unique<CommWs>(std::move(ws), log);
  };
  co_return co_await asio::co_spawn(
      client_executor, handshake(std::move(socket), handshake_limit_, log_, peer, subprotocol_), asio::use_awaitable);
}

std::uint16_t CommWsServerConnector::local_port() const {
  boost::system::error_code ec;
  const auto endpoint = listener_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

bool offers_subprotocol(std::string_view header, std::string_view subprotocol) {
  while (!header.empty()) {
    const auto comma = header.find(',');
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
