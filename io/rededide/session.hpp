#pragma once
// The ReDedide session: asks the device to declare its values with LIST, hands
// them to the engine as the connection's variables, keeps their latest values
// from the device's value lines and writes outputs as value lines.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "comm/common/link_reader.hpp"
#include "core/event_cache.hpp"
#include "core/event_pump.hpp"
#include "core/io.hpp"
#include "core/session_config.hpp"
#include "io/rededide/line.hpp"

namespace korvidane::io::rededide {

struct ReDedideTiming {
  std::chrono::milliseconds discovery{1000};
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds burst_wait{60};
};

// A read cycle keeps reading while lines keep coming, but no longer than this.
inline constexpr std::chrono::milliseconds kCycleLimit{200};

struct Point {
  EReDedideType type = EReDedideType::String;
  bool output = false;
};

class ReDedideIo final : public core::MessageSource {
 public:
  // `loopback`: the link leads to this program's own simulated device, which also
  // takes values for its inputs.
  ReDedideIo(core::CommPtr comm, boost::asio::any_io_executor executor, bool loopback);

  void begin_cycle() override { cycle_start_ = std::chrono::steady_clock::now(); }
  boost::asio::awaitable<std::expected<core::ReadOutcome, core::IoError>> read_messages(
      std::chrono::milliseconds wait) override;
  boost::asio::awaitable<std::expected<void, core::IoError>> send(std::string line);
  // Sends LIST and takes the declarations until IO::END, silence or the time limit.
  boost::asio::awaitable<std::expected<std::vector<core::Variable>, core::IoError>> discover(
      core::EventCache& cache, std::chrono::milliseconds limit);
  // Sends one written value; nothing for names the device did not declare as outputs.
  boost::asio::awaitable<std::expected<bool, core::IoError>> write_one(const std::string& name,
                                                                       const core::JsonValue& value);

  bool is_ok() const { return comm_ && comm_->is_ok(); }

 private:
  // One read within `wait`: true when bytes came.
  boost::asio::awaitable<std::expected<bool, core::IoError>> fill(std::chrono::milliseconds wait);
  void drain_buffered(core::ReadOutcome& outcome);

  std::shared_ptr<core::Comm> comm_;
  comm::LinkReader reader_;
  Bytes buffer_;
  std::map<std::string, Point, std::less<>> points_;
  bool loopback_;
  std::chrono::steady_clock::time_point cycle_start_ = std::chrono::steady_clock::now();
};

class ReDedideSession final : public core::ProtocolSession {
 public:
  static boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> connect(
      core::CommPtr comm, const core::SessionConfig& config, ReDedideTiming timing = {});

  ReDedideSession(core::CommPtr comm, boost::asio::any_io_executor executor, bool loopback, ReDedideTiming timing);

  core::EDelivery delivery() const override { return core::EDelivery::Event; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  std::optional<std::vector<core::Variable>> take_discovered_variables() override;
  bool is_ok() const override { return io_.is_ok(); }
  const core::PollStats& poll_stats() const override { return stats_; }

 private:
  ReDedideIo io_;
  ReDedideTiming timing_;
  core::EventCache cache_;
  core::PollStats stats_;
  std::optional<std::vector<core::Variable>> discovered_;
};

}  // namespace korvidane::io::rededide
