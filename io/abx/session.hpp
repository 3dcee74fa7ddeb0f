#pragma once
// AbxSession: the client that polls an SLC 500, MicroLogix or PLC-5 and writes
// to it, and connect_abx, which builds it over an open link.

#include <chrono>
#include <cstdint>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "core/session_config.hpp"
#include "core/write_batch.hpp"
#include "io/abx/client.hpp"
#include "io/abx/poll_plan.hpp"

namespace korvidane::io::abx {

struct AbxSettings {
  PlcFamily family = PlcFamily::Slc500;
  bool df1_crc = false;
  bool swap_words = false;
};

// plcFamily, df1Crc and swapWords with their defaults.
AbxSettings read_abx_settings(const core::JsonValue& settings);

// DF1 on the serial kinds, CSP on every other.
AbxFraming framing_for(core::ECommType type, bool df1_crc);

class AbxSession final : public core::ProtocolSession {
 public:
  AbxSession(AbxClient client, std::vector<DataTableAddress> vars, bool swap);

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return client_.is_ok(); }
  std::vector<core::LeftOutVariable> left_out() const override { return poller_.left_out(); }
  const core::PollStats& poll_stats() const override { return poller_.poll_stats(); }
  std::vector<core::PollRequestBlock> poll_blocks() const override;
  std::vector<core::MemoryArea> memory_blocks() const override;

  AbxClient& client() { return client_; }
  const AbxPoller& poller() const { return poller_; }

 private:
  // Each request the block goes out in is noted in `progress`.
  boost::asio::awaitable<std::expected<void, AbxError>> write_block(const AbxPoller::WritePlan& plan, std::size_t b,
                                                                    std::span<const std::uint8_t> image,
                                                                    core::BlockProgress& progress);

  AbxClient client_;
  AbxPoller poller_;
  bool swap_;
};

boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> connect_abx(
    core::CommPtr link, const core::SessionConfig& config, std::chrono::milliseconds reply_timeout = kReplyTimeout);

}  // namespace korvidane::io::abx
