#pragma once
// S7Link: one S7 job out, its reply back, over some transport. S7Connection is
// the ISO-on-TCP form (TPKT + COTP over a byte stream).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "io/siemens/cotp.hpp"
#include "io/siemens/s7_pdu.hpp"

namespace korvidane::io::siemens {

class S7Link {
 public:
  virtual ~S7Link() = default;

  // Sends `request` (its PDU reference already set) and yields the reply.
  virtual boost::asio::awaitable<std::expected<S7Packet, SiemensError>> exchange(const S7Packet& request) = 0;
  virtual bool is_ok() const = 0;

  // References run 1 … 65535, then 1 again.
  std::uint16_t next_pdu_ref() {
    if (++pdu_ref_ == 0) pdu_ref_ = 1;
    return pdu_ref_;
  }
  // The PDU length agreed in setup communication.
  std::uint16_t pdu_length() const { return pdu_length_; }
  void set_pdu_length(std::uint16_t n) { pdu_length_ = n; }

  // Exchanges a job with the next reference; a reply carrying another
  // reference fails and the link is closed (it no longer pairs replies with
  // requests).
  boost::asio::awaitable<std::expected<S7Packet, SiemensError>> job(Bytes parameter, Bytes data);

 protected:
  virtual void drop() = 0;

 private:
  std::uint16_t pdu_ref_ = 0;
  std::uint16_t pdu_length_ = 240;
};

// ISO-on-TCP. A frame that does not arrive within the reply time-out fails
// the exchange and closes the link, so the connection task connects anew.
class S7Connection final : public S7Link {
 public:
  static constexpr std::chrono::milliseconds kReplyTimeout{10'000};

  explicit S7Connection(core::CommPtr comm, std::chrono::milliseconds reply_timeout = kReplyTimeout)
      : comm_(std::move(comm)), reply_timeout_(reply_timeout) {}

  boost::asio::awaitable<std::expected<S7Packet, SiemensError>> exchange(const S7Packet& request) override;
  bool is_ok() const override { return comm_->is_ok(); }

  boost::asio::awaitable<std::expected<void, SiemensError>> write_tpdu(const CotpPacket& tpdu);
  // The payload of the next TPKT frame.
  boost::asio::awaitable<std::expected<Bytes, SiemensError>> read_frame();

  core::Comm& comm() { return *comm_; }

 protected:
  void drop() override { comm_->close(); }

 private:
  boost::asio::awaitable<std::expected<Bytes, SiemensError>> read_frame_untimed();

  core::CommPtr comm_;
  std::chrono::milliseconds reply_timeout_;
  std::uint8_t data_counter_ = 0;  // 7 bits
  Bytes collected_;                // bytes after the last frame
};

// Opens the COTP connection and the S7 session over `comm`: CR with the
// calling TSAP 01 00 and `dst_tsap`, then setup communication asking for
// `pdu_length`. The agreed length is the smaller of what was asked and what
// the controller confirmed.
boost::asio::awaitable<std::expected<std::unique_ptr<S7Connection>, SiemensError>> connect_s7_tcp(
    core::CommPtr comm, std::vector<std::uint8_t> dst_tsap, std::uint16_t pdu_length = 480,
    std::chrono::milliseconds reply_timeout = S7Connection::kReplyTimeout);

}  // namespace korvidane::io::siemens
