#pragma once
// The TCP stream of one net.tcp connection: exact reads through a small buffer
// and whole writes, each failing when the peer stays silent longer than the
// link's silence limit (the link is then closed and never reused).
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "wcf/nettcp/error.hpp"

namespace korvidane::wcf {

inline constexpr std::chrono::milliseconds kDefaultSilenceLimit{10'000};

class NetTcpLink {
 public:
  explicit NetTcpLink(boost::asio::ip::tcp::socket socket, std::chrono::milliseconds silence = kDefaultSilenceLimit);

  boost::asio::awaitable<std::expected<void, WcfError>> write(std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<std::expected<void, WcfError>> read_exact(std::span<std::uint8_t> out);
  boost::asio::awaitable<std::expected<std::uint8_t, WcfError>> read_byte();

  std::chrono::milliseconds silence_limit() const { return silence_; }
  void set_silence_limit(std::chrono::milliseconds limit) { silence_ = limit; }
  bool is_open() const { return socket_.is_open(); }
  void close();

 private:
  // Reads what is available into the buffer (at least one byte) within the limit.
  boost::asio::awaitable<std::expected<void, WcfError>> fill();

  boost::asio::ip::tcp::socket socket_;
  std::chrono::milliseconds silence_;
  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

// The first address of the host, or the lookup's error text ("no address for
// {host}:{port}" when it gave none).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::endpoint, std::string>> resolve_first(std::string host,
                                                                                                 std::uint16_t port);

// A TCP connection to the endpoint, given up after the silence limit.
boost::asio::awaitable<std::expected<NetTcpLink, WcfError>> connect_link(
    boost::asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds silence = kDefaultSilenceLimit);

}  // namespace korvidane::wcf
