#pragma once
// The TCP stream of one net.tcp connection: exact reads through a small buffer
// and whole writes, each failing when the peer stays silent longer than the
// link's silence limit, or when an exchange outlasts its total limit (the link
// is then closed and never reused).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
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

  // While it lives, the link's reads and writes must all be done within
  // `total` of its making: a peer that keeps sending a byte now and then, never
  // silent for long, still cannot stretch an exchange past it.
  class ExchangeLimit {
   public:
    ExchangeLimit(NetTcpLink& link, std::chrono::milliseconds total);
    ~ExchangeLimit();
    ExchangeLimit(const ExchangeLimit&) = delete;
    ExchangeLimit& operator=(const ExchangeLimit&) = delete;

   private:
    NetTcpLink& link_;
  };

 private:
  using Clock = std::chrono::steady_clock;

  // Reads what is available into the buffer (at least one byte) within the limit.
  boost::asio::awaitable<std::expected<void, WcfError>> fill();
  // One read of at most `room` bytes into `into`, within wait_end(); an error
  // closes the link.
  boost::asio::awaitable<std::expected<std::size_t, WcfError>> read_some(std::uint8_t* into, std::size_t room);
  // When the wait for the next bytes ends: the silence limit from now, or the
  // exchange's end when that comes first.
  Clock::time_point wait_end();
  // Closes the link after a wait that ran out, with the limit that ended it.
  WcfError timed_out();

  boost::asio::ip::tcp::socket socket_;
  std::chrono::milliseconds silence_;
  std::optional<Clock::time_point> exchange_end_;
  std::chrono::milliseconds exchange_limit_{0};
  bool ended_by_exchange_ = false;  // the last wait_end was the exchange's end
  bool exchange_heard_ = false;     // bytes came during the exchange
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
