// The MCP endpoint on what a network client may send: the input is the whole
// byte stream of one client connection, served by the real HTTP
// handler (request lines, headers, bodies, JSON-RPC batches and tool calls)
// until the client's end of input. Serving must end, and whatever it wrote
// must start as an HTTP/1.1 answer.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "host/app_state.hpp"
#include "host/mcp/http.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace korvidane::host;

namespace {

// Out of the C entry point: g++ 12 names two coroutine lambdas of an extern "C"
// function alike.
void serve_one(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static auto shared = [] {
    auto s = std::make_shared<mcp::McpServerShared>();
    s->state = std::make_shared<AppState>();
    return s;
  }();

  // A connected pair of local stream sockets in the TCP sockets' place: a loopback
  // connection per input would fill the machine's port range with TIME_WAIT.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  tcp::socket client(io), accepted(io);
  client.assign(tcp::v4(), fds[0]);
  accepted.assign(tcp::v4(), fds[1]);
  auto connection = std::make_shared<mcp::McpConnection>(std::move(accepted));
  if (!shared->connections.add(connection)) std::abort();
  bool served = false;
  asio::co_spawn(
      io, [connection]() -> asio::awaitable<void> { co_await mcp::handle_mcp_connection(connection, shared); },
      [&](std::exception_ptr) { served = true; });

  std::string answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await asio::async_write(client, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
        client.shutdown(tcp::socket::shutdown_send, ec);
        char chunk[16384];
        for (;;) {
          std::size_t n =
              co_await client.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
          answer.append(chunk, n);
          if (ec) break;
        }
      },
      asio::detached);
  io.restart();
  io.run();
  if (!served) std::abort();
  if (!answer.empty() && !std::string_view(answer).starts_with("HTTP/1.1 ")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  serve_one(data, size);
  return 0;
}
