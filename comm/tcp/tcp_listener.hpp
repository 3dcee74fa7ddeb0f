#pragma once
// Listening sockets for the server transports and the other servers of the program.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvidane::comm::tcp {

/// True for the accept errors that pass by themselves: out of file handles or
/// buffers (EMFILE, ENFILE, ENOBUFS, ENOMEM) and a client that left before it
/// was accepted (ECONNABORTED). Accepting may go on after a short pause.
bool is_transient_accept_error(const boost::system::error_code& ec);

/// Resolves `address`, binds a TCP socket to the first address found (address reuse on,
/// as usual for a listener, so that a restart is not refused while old connections
/// linger) and listens with a backlog of 128. Fails with the socket error's text, or
/// with "could not resolve to any address" when the name yields no address.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::acceptor, std::string>> bind_tcp_listener(
    std::string address, std::uint16_t port);

}  // namespace korvidane::comm::tcp
