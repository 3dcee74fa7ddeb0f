/*
 * Answers Modbus clients from a simulated memory, while the host reads and writes the same memory
 * by variable name through a poller.
 */
#pragma once
// ModbusServer: the simulated Modbus TCP device.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "core/message_log.hpp"
#include "io/modbus/poll_plan.hpp"
#include "io/modbus/sim_memory.hpp"

namespace korvidane::io::modbus {

class ModbusServer final : public core::ServerHandler {
 public:
  ModbusServer(std::vector<ModbusVariable> vars, bool ignore_slave_id, std::shared_ptr<core::ServerState> state);

  boost::asio::awaitable<void> serve_client(core::CommPtr comm, bool internal) override;

  bool expects_requests() const override { return true; }
  std::vector<core::PollValue> poll() override;
  // A name the poller does not know changes nothing and still returns success.
  std::expected<void, core::IoError> write(std::string_view name, const core::JsonValue& value) override;

  ModbusSimMemory& memory() { return *memory_; }

 private:
  // Handles one whole request frame into `out`; true when out.reply is to be sent.
  bool handle(std::span<const std::uint8_t> frame, bool internal, ServeOutcome& out);

  std::shared_ptr<ModbusSimMemory> memory_;
  std::shared_ptr<core::ServerState> state_;
  // Held by poll and write for the whole call. Both take the memory lock inside it, so new code
  // must keep that order to avoid a deadlock.
  std::mutex poller_mutex_;
  ModbusPoller poller_;
  bool ignore_slave_id_;
};

}  // namespace korvidane::io::modbus
