#pragma once
// ModbusSession: the client that polls a Modbus device and writes to it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "core/memory_view.hpp"
#include "core/write_batch.hpp"
#include "io/modbus/client.hpp"
#include "io/modbus/poll_plan.hpp"

namespace korvidane::io::modbus {

class ModbusSession final : public core::ProtocolSession {
 public:
  ModbusSession(ModbusClient client, std::vector<ModbusVariable> vars, bool optimize_gaps, bool ignore_slave_id,
                std::size_t limit);

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  void reuse_values(std::vector<core::PollValue>&& values) override { poller_.reuse_values(std::move(values)); }
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return client_.is_ok(); }
  std::vector<core::LeftOutVariable> left_out() const override { return poller_.left_out(); }
  const core::PollStats& poll_stats() const override { return poller_.poll_stats(); }
  std::vector<core::PollRequestBlock> poll_blocks() const override;
  std::vector<core::MemoryArea> memory_blocks() const override;

  ModbusClient& client() { return client_; }
  const std::vector<ModbusBlockRequest>& requests() const { return requests_; }
  std::size_t limit() const { return limit_; }

 private:
  // Composes write block `b` of the plan and sends it: coils run by run, each
  // run noted in `progress`, registers in one request after reading the ones
  // not fully known. A value that cannot be encoded sets `culprit` to its
  // plan index.
  boost::asio::awaitable<std::expected<void, ModbusError>> write_block(const ModbusPoller::WritePlan& plan,
                                                                       std::size_t b, std::size_t& culprit,
                                                                       core::BlockProgress& progress);

  // The label of a key's area, formatted the first time it is asked for and
  // kept for the session's later cycles.
  const std::string& label(const ModbusKey& key) const;

  ModbusClient client_;
  ModbusPoller poller_;
  std::vector<ModbusBlockRequest> requests_;
  std::size_t limit_;
  mutable std::vector<std::pair<ModbusKey, std::string>> labels_;
};

}  // namespace korvidane::io::modbus
