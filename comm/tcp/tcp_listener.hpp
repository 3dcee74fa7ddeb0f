#pragma once
// Listening sockets for the server transports and the other servers of the program.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvidane::comm::tcp {

/// Resolves `address`, binds a TCP socket to the first address found (address reuse on,
/// as usual for a listener, so that a restart is not refused while old connections
/// linger) and listens with a backlog of 128. Fails with the socket error's text, or
/// with "could not resolve to any address" when the name yields no address.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::acceptor, std::string>>
bind_tcp_listener(std::string address, std::uint16_t port);

}  // namespace korvidane::comm::tcp
