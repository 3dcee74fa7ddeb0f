// WebSocket frames from a peer over a real loopback connection. The first byte
// picks the side: the server reading a client's frames (behind a fixed upgrade
// request, or the input's own request when bit 1 is set), or the client
// reading a server's frames behind a valid handshake answer. The raw peer
// writes the input, ends its side and drains what it is sent; the link is read
// until it ends.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "comm/ws/comm_ws.hpp"
#include "core/message_log.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace korvidane;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kRequest =
    "GET /fuzz HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Writes `bytes`, ends the sending side and reads until the other side closes;
// owns the socket, since the side that opened it may be done first.
asio::awaitable<void> play(tcp::socket socket, std::string bytes) {
  (void)co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
  }
  socket.close(ignored);
}

asio::awaitable<void> drain(core::CommPtr comm) {
  std::uint8_t buffer[4096];
  while (comm->is_ok()) {
    auto n = co_await comm->read(buffer);
    if (!n || *n == 0) break;
  }
  comm->close();
}

asio::awaitable<void> server_side(std::string input, bool own_request) {
  auto listener = co_await comm::ws::CommWsServerConnector::bind("127.0.0.1", 0, core::MessageLog{});
  if (!listener) co_return;
  tcp::socket peer(co_await asio::this_coro::executor);
  auto [ec] = co_await peer.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*listener)->local_port()),
                                          use_tuple);
  if (ec) co_return;
  std::string bytes = own_request ? std::move(input) : std::string(kRequest) + input;
  asio::co_spawn(co_await asio::this_coro::executor, play(std::move(peer), std::move(bytes)), asio::detached);
  auto comm = co_await (*listener)->accept();
  if (comm) co_await drain(std::move(*comm));
}

// Answers the client's upgrade request as a server would, then sends `frames`.
asio::awaitable<void> answer(tcp::acceptor& acceptor, std::string frames) {
  auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
  if (ec) co_return;
  asio::streambuf request;
  auto [read_ec, n] = co_await asio::async_read_until(socket, request, "\r\n\r\n", use_tuple);
  if (read_ec) co_return;
  std::string head(asio::buffers_begin(request.data()), asio::buffers_begin(request.data()) + n);
  const auto at = head.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) co_return;
  const auto key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  std::string bytes =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(accept.data(), accept.size()) + "\r\n\r\n" + frames;
  co_await play(std::move(socket), std::move(bytes));
}

asio::awaitable<void> client_side(std::string input) {
  tcp::acceptor acceptor(co_await asio::this_coro::executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(co_await asio::this_coro::executor, answer(acceptor, std::move(input)), asio::detached);
  comm::ws::CommWsClientConnector connector("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/",
                                            core::MessageLog{});
  auto comm = co_await connector.open();
  if (comm) co_await drain(std::move(*comm));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::io_context io;
  if (data[0] & 1)
    asio::co_spawn(io, client_side(std::move(input)), asio::detached);
  else
    asio::co_spawn(io, server_side(std::move(input), (data[0] & 2) != 0), asio::detached);
  io.run();
  return 0;
}
