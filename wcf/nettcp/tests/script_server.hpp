/*
 * Serves exactly one client on a loopback port chosen by the system, running the given script on
 * the accepted socket. The constructor spawns the serving coroutine, which uses the object's
 * members, so the object must outlive it. Callers read the port to connect and poll finished to
 * learn that the script has ended.
 */
#pragma once
// A scripted net.tcp peer for tests: accepts one client on 127.0.0.1 and runs
// the test's coroutine on the accepted socket.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/wire.hpp"

namespace korvidane::wcf::testing {

using core::Bytes;
using boost::asio::awaitable;
using boost::asio::ip::tcp;

class ScriptServer {
 public:
  using Script = std::function<awaitable<void>(tcp::socket&)>;

  ScriptServer(boost::asio::io_context& io, Script script)
      : acceptor_(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    boost::asio::co_spawn(io, serve(std::move(script)), boost::asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  bool finished() const { return finished_; }

  // Helpers for scripts.
  static awaitable<Bytes> read_n(tcp::socket& s, std::size_t n) {
    Bytes out(n);
    auto [ec, got] = co_await boost::asio::async_read(s, boost::asio::buffer(out),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    // After an error or a close, only the bytes that arrived are returned, so a short or empty
    // result is the sole sign of it.
    out.resize(got);
    co_return out;
  }
  static awaitable<void> send(tcp::socket& s, const Bytes& bytes) {
    co_await boost::asio::async_write(s, boost::asio::buffer(bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  // The script is taken by value so that it and its captures live in the coroutine frame across
  // every suspension.
  awaitable<void> serve(Script script) {
    auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) {
      try {
        co_await script(socket);
      } catch (...) {
      }
    }
    // Set after a failed accept or a throwing script too; otherwise a caller polling finished
    // would wait forever.
    finished_ = true;
  }

  tcp::acceptor acceptor_;
  bool finished_ = false;
};

}  // namespace korvidane::wcf::testing
