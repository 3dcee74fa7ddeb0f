#pragma once
// Opening a TCP connection the way every client transport does it: resolve the name,
// try each address in the resolver's order, keep the last error. No time-out.
//
// Every link of ours (connected or accepted) has Nagle's algorithm off. Transports hand
// each buffer to the socket whole, so this costs nothing for one write per request,
// but a request written in two pieces would otherwise wait for the peer's delayed
// acknowledgement: against a request/reply peer on loopback that was 45 ms per round
// trip with Nagle against 0.1 ms without (comm_tcp_peer NagleMeasurementOnRequestReply,
// which also shows the quick acknowledgements of StreamComm taking a pipelined batch
// from 46 ms to 0.2 ms against a peer that keeps Nagle on).

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvidane::comm::tcp {

/// Turns Nagle's algorithm off on a connected or accepted socket (errors are ignored: the
/// link works either way).
void set_no_delay(boost::asio::ip::tcp::socket& socket);

/// The connected socket, or the error text: the resolver's, the last address's, or
/// "could not resolve to any address".
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::string>> connect_tcp(
    const std::string& hostname, std::uint16_t port);

}  // namespace korvidane::comm::tcp
