#pragma once
// Listening sockets for the server transports and the other servers of the program.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/errors.hpp"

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

/// Accepts the next client straight onto `executor`, with Nagle's algorithm off;
/// `peer` gets its address. A failure leaves the listener usable: a transient Io
/// error for the errors is_transient_accept_error names (marked out_of_descriptors
/// for EMFILE and ENFILE), an Io error otherwise.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, core::CommError>> accept_client(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor executor,
    boost::asio::ip::tcp::endpoint& peer);

/// The port `acceptor` is bound to (the system's choice when 0 was asked for); 0
/// when it cannot be told.
std::uint16_t listening_port(const boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace korvidane::comm::tcp
