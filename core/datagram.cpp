#include "core/datagram.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace korvidane::core {

namespace {

struct EndpointText {
  std::string operator()(const IpEndpoint& ip) const {
    if (ip.address.is_v6()) return fmt::format("[{}]:{}", ip.address.to_string(), ip.port);
    return fmt::format("{}:{}", ip.address.to_string(), ip.port);
  }
  std::string operator()(const MacAddress& mac) const {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  }
};

// A dual-stack socket reports IPv4 senders as IPv4-mapped IPv6 addresses.
DatagramEndpoint canonical(const DatagramEndpoint& endpoint) {
  if (const auto* ip = std::get_if<IpEndpoint>(&endpoint); ip && ip->address.is_v6()) {
    const auto v6 = ip->address.to_v6();
    if (v6.is_v4_mapped())
      return IpEndpoint{boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), ip->port};
  }
  return endpoint;
}

bool same_peer(const DatagramEndpoint& a, const DatagramEndpoint& b) { return canonical(a) == canonical(b); }

// A reply pairs with its request by their first two bytes (the transaction id
// of a Modbus application header); two messages shorter than that pair.
bool same_exchange(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> request) {
  const bool reply_short = reply.size() < 2;
  const bool request_short = request.size() < 2;
  if (reply_short || request_short) return reply_short && request_short;
  return reply[0] == request[0] && reply[1] == request[1];
}

}  // namespace

std::string endpoint_to_string(const DatagramEndpoint& endpoint) { return std::visit(EndpointText{}, endpoint); }

boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, CommError>> datagram_request(
    DatagramTransport& transport, const DatagramEndpoint& peer, std::span<const std::uint8_t> request,
    std::span<std::uint8_t> receive_buffer, std::chrono::nanoseconds timeout, std::uint32_t retries,
    std::uint64_t& lost) {
  using Clock = std::chrono::steady_clock;
  std::uint32_t attempt = 0;
  bool last = false;
  for (;;) {
    if (last || attempt > retries) {
      ++lost;
      co_return std::nullopt;
    }
    if (attempt < retries)
      ++attempt;
    else
      last = true;

    if (auto sent = co_await transport.send_to(request, peer); !sent)
      co_return std::unexpected(std::move(sent.error()));

    // A time-out too long for the clock waits without end instead of
    // overflowing into a deadline in the past.
    const auto start = Clock::now();
    const auto deadline = timeout <= Clock::duration::zero()            ? start
                          : timeout >= Clock::time_point::max() - start ? Clock::time_point::max()
                                                                        : start + timeout;
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      auto received = co_await transport.recv_from(receive_buffer, deadline - now);
      if (!received) co_return std::unexpected(std::move(received.error()));
      if (!*received) break;
      // A datagram from anyone but the peer is not a reply, whatever its bytes.
      if (!same_peer((*received)->from, peer)) continue;
      const auto reply = receive_buffer.first(std::min((*received)->size, receive_buffer.size()));
      if (!same_exchange(reply, request)) continue;
      co_return std::vector<std::uint8_t>(reply.begin(), reply.end());
    }
  }
}

}  // namespace korvidane::core
