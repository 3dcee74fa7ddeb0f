#pragma once
// Datagram transports (UDP, raw Ethernet): messages that carry their peer's
// address, and datagram_request, one request/reply exchange with retries.
//
// Async shape as in core/comm.hpp: boost::asio::awaitable coroutines on the
// caller's any_io_executor, errors as std::expected<…, CommError>, terminal
// cancellation honoured, buffers borrowed until completion. A
// DatagramTransport has one owner (a session or a server task), which hands
// it on to IoFactory::build_datagram_session; releasing it releases the link.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/errors.hpp"

namespace korvidane::core {

// An IP socket address (IPv4 or IPv6, with port).
struct IpEndpoint {
  boost::asio::ip::address address;
  std::uint16_t port = 0;

  bool operator==(const IpEndpoint&) const = default;
};

using MacAddress = std::array<std::uint8_t, 6>;

// The address of a datagram peer: Ip for UDP, Mac for raw Ethernet.
using DatagramEndpoint = std::variant<IpEndpoint, MacAddress>;

// "192.0.2.1:502", "[::1]:502" or "aa:bb:cc:dd:ee:ff".
std::string endpoint_to_string(const DatagramEndpoint& endpoint);

// One received datagram: its length (bytes placed at the start of the buffer)
// and its sender.
struct ReceivedDatagram {
  std::size_t size = 0;
  DatagramEndpoint from;
};

class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;

  // The next datagram, or std::nullopt when none arrived within `timeout`.
  virtual boost::asio::awaitable<std::expected<std::optional<ReceivedDatagram>, CommError>> recv_from(
      std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) = 0;

  // Each transport accepts only its own kind of endpoint (UDP Ip, raw
  // Ethernet Mac) and fails with its own error text otherwise.
  virtual boost::asio::awaitable<std::expected<void, CommError>> send_to(std::span<const std::uint8_t> data,
                                                                         const DatagramEndpoint& peer) = 0;

  // UDP: the bound socket address (0.0.0.0 port 0 when it cannot be read);
  // raw Ethernet: the local MAC.
  virtual DatagramEndpoint local_endpoint() const = 0;

  virtual bool is_ok() const = 0;

  // Clears the connected flag.
  virtual void close() = 0;
};

using DatagramTransportPtr = std::unique_ptr<DatagramTransport>;

// Sends `request` to `peer` and waits for its reply: at most retries + 1
// attempts, each waiting up to `timeout`. A reply pairs with the request when
// its first two bytes equal the request's (when either is shorter than two
// bytes they pair only when both are) and it came from `peer`; anything else
// is ignored as if it had not arrived, and the wait goes on until the same
// deadline. Yields a copy of the reply, std::nullopt when no attempt got one
// (and then adds 1 to `lost`, which the caller owns), or the CommError of a
// failed send or receive.
boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, CommError>> datagram_request(
    DatagramTransport& transport, const DatagramEndpoint& peer, std::span<const std::uint8_t> request,
    std::span<std::uint8_t> receive_buffer, std::chrono::nanoseconds timeout, std::uint32_t retries,
    std::uint64_t& lost);

}  // namespace korvidane::core
