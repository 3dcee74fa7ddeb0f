// A DCE/RPC server's side of a connection with the client, over a real
// loopback socket: the first byte picks the authentication level the client
// binds with (connect, integrity or privacy). The client binds with NTLM,
// calls twice (the second request in several fragments), alters its context
// and calls again, each answer read from the input, until the link fails.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "io/opc-da/dcom.hpp"
#include "io/opc-da/rpc_connection.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace korvidane::io::opcda;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Answers with `bytes`, ends its sending side and reads until the client closes.
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::string bytes) {
  auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
  if (ec) co_return;
  (void)co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char sink[4096];
  for (;;) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (read_ec) break;
  }
}

asio::awaitable<void> client(tcp::endpoint endpoint, std::uint8_t level) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
  if (ec) co_return;
  RpcConnection conn(std::move(socket));
  conn.set_timeout(std::chrono::milliseconds(2000));
  std::vector<PresentationContextRequest> contexts;
  contexts.push_back({SyntaxId{iid::IRemoteSCMActivator, 0, 0}, 0});
  const NtlmCredentials credentials{"KVSIM", "opc", "secret"};
  if (!co_await conn.bind_ntlm(contexts, credentials, level)) co_return;
  const std::vector<std::uint8_t> small(64, 0x11);
  const std::vector<std::uint8_t> large(9000, 0x22);
  const std::optional<Guid> object = iid::IRemUnknown;
  const std::optional<Guid> none;
  (void)co_await conn.call(0, 4, none, small);
  if (!conn.is_open()) co_return;
  (void)co_await conn.call(0, 3, object, large);
  if (!conn.is_open()) co_return;
  const SyntaxId rem_unknown{iid::IRemUnknown, 0, 0};
  if (!co_await conn.alter_context(1, rem_unknown)) co_return;
  (void)co_await conn.call(1, 5, object, small);
  conn.close();
}

// One loopback listener for the whole run: binding a fresh port for every
// input runs out of ports while closed connections wait out TIME_WAIT.
asio::io_context& context() {
  static asio::io_context io;
  return io;
}

tcp::acceptor& acceptor() {
  static tcp::acceptor a(context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint8_t kLevels[] = {kAuthLevelConnect, kAuthLevelPktIntegrity, kAuthLevelPktPrivacy};
  auto& io = context();
  asio::co_spawn(io, serve(acceptor(), std::string(reinterpret_cast<const char*>(data + 1), size - 1)), asio::detached);
  asio::co_spawn(io, client(acceptor().local_endpoint(), kLevels[data[0] % 3]), asio::detached);
  io.run();
  io.restart();
  return 0;
}
