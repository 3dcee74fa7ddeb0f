#pragma once
// SiemensSession: polls and writes an S7 controller over an S7Link (ISO-on-TCP
// or class 4 on raw Ethernet), one job in flight at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "core/write_batch.hpp"
#include "io/siemens/address.hpp"
#include "io/siemens/s7_link.hpp"

namespace korvidane::io::siemens {

class SiemensSession final : public core::ProtocolSession {
 public:
  SiemensSession(std::unique_ptr<S7Link> link, std::vector<S7Address> addresses);

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return link_->is_ok(); }
  std::vector<core::LeftOutVariable> left_out() const override { return poller_.left_out(); }
  const core::PollStats& poll_stats() const override { return poller_.poll_stats(); }
  std::vector<core::PollRequestBlock> poll_blocks() const override;

  S7Link& link() { return *link_; }
  const S7Poller& poller() const { return poller_; }

  // Reads `len` bytes of an area from byte `start` (counters and timers: 2
  // bytes per element, `start` and `len` even), in as many jobs as the
  // agreed PDU length needs.
  boost::asio::awaitable<std::expected<Bytes, SiemensError>> read_bytes(const S7Key& key, std::uint64_t start,
                                                                        std::uint64_t len);
  // Writes bytes from byte `start`, in as many jobs as the PDU length needs;
  // each job is noted in `progress` when one is given.
  boost::asio::awaitable<std::expected<void, SiemensError>> write_bytes(const S7Key& key, std::uint64_t start,
                                                                        std::span<const std::uint8_t> bytes,
                                                                        core::BlockProgress* progress = nullptr);
  // Writes one bit as a bit item, so that no other bit of its byte changes.
  boost::asio::awaitable<std::expected<void, SiemensError>> write_bit(const S7Key& key, std::uint64_t byte,
                                                                      std::uint8_t bit, bool value);

 private:
  boost::asio::awaitable<std::expected<void, SiemensError>> write_item(const S7VariableItem& item, std::uint8_t data_ts,
                                                                       std::uint16_t data_len,
                                                                       std::span<const std::uint8_t> bytes);
  // Bytes one read job may ask for so that its reply fits the PDU.
  std::uint64_t max_read_bytes() const;
  // Bytes one write job may carry.
  std::uint64_t max_write_bytes() const;

  std::unique_ptr<S7Link> link_;
  S7Poller poller_;
};

}  // namespace korvidane::io::siemens
