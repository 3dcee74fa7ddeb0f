#pragma once
// The Modbus client link: one request/reply exchange at a time over any link,
// pipelined batches of reads over an MBAP byte stream, and block writes with
// their echo check.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "core/datagram.hpp"
#include "core/deadline.hpp"
#include "core/wire.hpp"
#include "core/message_log.hpp"
#include "io/modbus/error.hpp"
#include "io/modbus/frame.hpp"
#include "io/modbus/split.hpp"

namespace korvidane::io::modbus {

using core::Bytes;
using BlockResult = std::expected<Bytes, ModbusError>;

// Reads one reply off a stream (no time limit of its own).
boost::asio::awaitable<std::expected<ModbusReply, ModbusError>> read_reply(core::Comm& comm, ModbusFraming framing);

// Payload of a read reply: the bytes after the byte count.
std::expected<Bytes, ModbusError> read_payload(const ModbusReply& reply);

// Echo check of a write reply.
std::expected<void, ModbusError> check_write_ack(const char* operation, std::uint16_t start, std::uint16_t quantity,
                                                 const Bytes& reply_data);

class ModbusClient {
 public:
  // A device that leaves a request unanswered this long on a stream is taken
  // for gone: the request fails and the link is closed, so the connection task
  // reconnects instead of showing stale values for ever.
  static constexpr std::chrono::milliseconds kStreamReplyTimeout{10'000};
  // Frames in flight at most: the requests in flight and their replies must
  // fit the link's buffers, since requests are written while no reply is read.
  static constexpr std::size_t kMaxFramesInFlight = 128;
  // Empty MBAP frames in a row (no reply between them) after which the link
  // is closed, as for a silent device.
  static constexpr std::size_t kEmptyFrameRun = 3;

  ModbusClient(core::CommPtr comm, ModbusFraming framing, core::MessageLog log);
  ModbusClient(core::DatagramTransportPtr transport, core::DatagramEndpoint peer, std::chrono::milliseconds timeout,
               std::uint32_t retries, core::MessageLog log);
  ~ModbusClient();
  ModbusClient(ModbusClient&&) noexcept;
  ModbusClient& operator=(ModbusClient&&) noexcept;

  ModbusFraming framing() const { return framing_; }
  bool is_stream() const { return comm_ != nullptr; }
  bool is_ok() const;
  std::uint64_t lost() const { return lost_; }
  std::uint16_t next_transaction_id() const { return tid_; }
  void set_next_transaction_id(std::uint16_t tid) { tid_ = tid; }
  void set_reply_timeout(std::chrono::milliseconds t) { reply_timeout_ = t; }
  const core::MessageLog& log() const { return log_; }

  // One exchange, the reply checked against the request's function code.
  boost::asio::awaitable<std::expected<ModbusReply, ModbusError>> transact(Bytes data, std::uint8_t unit,
                                                                           std::uint8_t function);

  // Reads the blocks' requests; over an MBAP stream up to `limit` at a time in
  // flight (one more sent as each reply comes), matched by transaction id.
  // Register bytes come as on the wire.
  boost::asio::awaitable<std::vector<BlockResult>> read_blocks(std::span<const ModbusBlockRequest> requests,
                                                               std::size_t limit);

  // FC16 with the registers given in wire order (high byte first).
  boost::asio::awaitable<std::expected<void, ModbusError>> write_registers(std::uint8_t unit, std::uint16_t start,
                                                                           std::span<const std::uint16_t> values);
  // FC15.
  boost::asio::awaitable<std::expected<void, ModbusError>> write_coils(
      std::uint8_t unit, std::uint16_t start,
      std::span<const std::uint8_t> values);  // one byte per coil, 0 or 1

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  // Reads one reply, failing (and closing the link) once `deadline` has passed.
  boost::asio::awaitable<std::expected<ModbusReply, ModbusError>> read_stream_reply(Deadline deadline);
  Deadline reply_deadline() const { return std::chrono::steady_clock::now() + reply_timeout_; }
  // The error of a request left unanswered until its deadline.
  ModbusError timed_out() const;
  // The next reply off the stream. MBAP replies are cut from a receive buffer
  // that one read fills as far as the bytes are there, so a reply usually
  // costs one read and what follows it in the buffer is kept for the next.
  boost::asio::awaitable<std::expected<ModbusReply, ModbusError>> next_reply();
  boost::asio::awaitable<std::expected<ModbusReply, ModbusError>> next_mbap_reply();
  // One cycle's pipelined reads: at most `limit` requests in flight, from the
  // oldest unanswered one on. Request i carries transaction id first_tid + i.
  struct Window {
    std::span<const ModbusBlockRequest> requests;
    std::span<std::optional<BlockResult>> slots;  // results; empty until answered
    std::size_t limit;
    std::uint16_t first_tid;
    std::size_t sent = 0;      // requests written
    std::size_t oldest = 0;    // the first request without a result
    std::size_t answered = 0;  // replies taken
    Deadline deadline{};       // the oldest request's reply deadline
  };
  // Writes requests, and reads replies into their slots, keeping the window
  // full: each reply read lets one more request go out. Slots a cancellation
  // left without a result stay empty.
  boost::asio::awaitable<void> read_window(Window& w);
  // Writes the requests the window has room for, all in one write.
  boost::asio::awaitable<std::expected<void, ModbusError>> send_more(Window& w);
  // True when a whole MBAP frame waits in the receive buffer.
  bool reply_buffered() const;
  std::uint16_t take_tid() { return tid_++; }
  void notice(const std::string& text) { log_.add_exception(text); }

  core::CommPtr comm_;
  core::DatagramTransportPtr datagram_;
  core::DatagramEndpoint peer_;
  std::chrono::milliseconds datagram_timeout_{1000};
  std::uint32_t retries_ = 1;
  std::uint64_t lost_ = 0;
  Bytes recv_buffer_;
  Bytes rx_;  // MBAP stream bytes read and not yet taken: [rx_begin_, rx_end_)
  std::size_t rx_begin_ = 0;
  std::size_t rx_end_ = 0;
  Bytes tx_;  // the requests of one write, kept from cycle to cycle
  std::vector<std::chrono::steady_clock::time_point> sent_at_;  // of each request of the window
  std::size_t empty_run_ = 0;  // empty MBAP frames since the last real reply
  ModbusFraming framing_;
  core::MessageLog log_;
  std::uint16_t tid_ = 0;
  // The reply deadline of pipelined reads.
  core::DeadlineWatch watch_;
  std::chrono::milliseconds reply_timeout_ = kStreamReplyTimeout;
};

ModbusRequest read_request_record(const ModbusBlockRequest& r, std::uint16_t tid);

}  // namespace korvidane::io::modbus
