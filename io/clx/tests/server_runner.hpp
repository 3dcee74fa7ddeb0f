#pragma once
// Test support: the simulated controller listening on a loopback port, served
// by an io_context of its own thread, as the host runs it.

#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "io/clx/server.hpp"

namespace korvidane::io::clx::test {

class ServerRunner {
 public:
  // port 0: a free port of the system's choice.
  ServerRunner(std::shared_ptr<ClxServer> server, std::uint16_t port, std::string address = "127.0.0.1")
      : server_(std::move(server)) {
    std::promise<int> bound;
    auto result = bound.get_future();
    boost::asio::co_spawn(io_, accept_loop(std::move(address), port, std::move(bound)), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    port_ = result.get();
  }
  ~ServerRunner() {
    io_.stop();
    thread_.join();
  }
  // The bound port, or -1 when binding failed.
  int port() const { return port_; }

 private:
  boost::asio::awaitable<void> accept_loop(std::string address, std::uint16_t port, std::promise<int> bound) {
    auto listener = co_await comm::tcp::CommTcpServerConnector::bind(std::move(address), port, core::MessageLog());
    if (!listener) {
      bound.set_value(-1);
      co_return;
    }
    bound.set_value((*listener)->local_port());
    for (;;) {
      auto link = co_await (*listener)->accept();
      if (!link) continue;
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, server_->serve_client(std::move(*link), false),
                            boost::asio::detached);
    }
  }

  std::shared_ptr<ClxServer> server_;
  boost::asio::io_context io_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace korvidane::io::clx::test
