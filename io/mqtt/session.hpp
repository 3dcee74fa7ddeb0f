#pragma once
// The MQTT client session: connects to a broker over an open link, subscribes to
// the topics of the variables, turns arriving messages into values and publishes
// written values.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "comm/common/link_reader.hpp"
#include "core/event_cache.hpp"
#include "core/event_pump.hpp"
#include "core/io.hpp"
#include "core/session_config.hpp"
#include "io/mqtt/packet.hpp"
#include "io/mqtt/payload.hpp"
#include "io/mqtt/settings.hpp"

namespace korvidane::io::mqtt {

// How long the session waits for a CONNACK, a SUBACK or a write's acknowledgement
// before it takes the broker for dead and closes the link.
inline constexpr std::chrono::seconds kAckLimit{10};

// The link, its receive buffer and the packet traffic.
class MqttIo final : public core::MessageSource {
 public:
  // The largest packet body kept from a broker (the simulated broker takes no
  // larger one either). The announced length is checked as soon as its header
  // is in: a larger PUBLISH is acknowledged and its bytes dropped as they come,
  // its variables reading null, so one big (often retained) message cannot make
  // the session reconnect and receive it again forever; a larger packet of any
  // other kind closes the link before anything is buffered.
  static constexpr std::size_t kMaxPacketBody = std::size_t{1} << 20;

  MqttIo(core::CommPtr comm, boost::asio::any_io_executor executor, const MqttSettings& settings,
         std::vector<MqttVar> vars, std::chrono::milliseconds ack_limit);

  bool keepalive_due() const override;
  void begin_cycle() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> keepalive() override;
  boost::asio::awaitable<std::expected<core::ReadOutcome, core::IoError>> read_messages(
      std::chrono::milliseconds wait) override;

  boost::asio::awaitable<std::expected<void, core::IoError>> send(const Packet& packet);
  // Reads and handles packets (their updates go to `sink`) until one passes `accept`,
  // which it yields; gives up after the acknowledgement limit.
  boost::asio::awaitable<std::expected<Packet, core::IoError>> read_until(
      const std::function<bool(const Packet&)>& accept, std::string_view waiting_for, core::ReadOutcome& sink);
  std::uint16_t alloc_id();
  // Handles one received packet: values, acknowledgements, PINGRESP. A PUBLISH
  // whose payload was dropped for its size gives its variables null.
  boost::asio::awaitable<std::expected<void, core::IoError>> handle_packet(const Packet& packet,
                                                                           core::ReadOutcome& outcome,
                                                                           bool payload_dropped = false);

  bool is_ok() const { return comm_ && comm_->is_ok(); }
  ProtocolVersion version() const { return settings_.version; }
  const MqttSettings& settings() const { return settings_; }
  const std::vector<MqttVar>& vars() const { return vars_; }

 private:
  struct Taken {
    Packet packet;
    bool payload_dropped = false;  // a PUBLISH over the size limit: its header only
  };
  // One complete packet from the buffer, if there is one; a decode error closes the link.
  std::expected<std::optional<Taken>, core::IoError> take_buffered();
  // The header of a PUBLISH over the size limit, once its topic and packet id are
  // in; the rest of its bytes are then dropped as they arrive.
  std::expected<std::optional<Taken>, core::IoError> take_oversized_publish(std::uint32_t remaining,
                                                                            std::size_t length_bytes);
  // One read into the buffer, waiting at most `wait` (none: no limit). True when
  // bytes came, false when the time ran out.
  boost::asio::awaitable<std::expected<bool, core::IoError>> fill(std::optional<std::chrono::milliseconds> wait);
  core::IoError fail(std::string text);

  std::shared_ptr<core::Comm> comm_;
  comm::LinkReader reader_;
  MqttSettings settings_;
  std::vector<MqttVar> vars_;
  std::chrono::milliseconds ack_limit_;
  Bytes buffer_;
  std::size_t drop_left_ = 0;  // bytes of an oversized PUBLISH still to come and be dropped
  std::chrono::steady_clock::time_point last_send_;
  std::chrono::steady_clock::time_point last_receive_;
  std::optional<std::chrono::steady_clock::time_point> ping_sent_;
  std::uint16_t next_id_ = 0;
};

class MqttSession final : public core::ProtocolSession {
 public:
  static boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> connect(
      core::CommPtr comm, const core::SessionConfig& config, std::chrono::milliseconds ack_limit = kAckLimit);

  core::EDelivery delivery() const override { return core::EDelivery::Event; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return io_.is_ok(); }
  const core::PollStats& poll_stats() const override { return stats_; }

  MqttSession(core::CommPtr comm, boost::asio::any_io_executor executor, const MqttSettings& settings,
              std::vector<MqttVar> vars, std::chrono::milliseconds ack_limit);

 private:
  void apply(core::ReadOutcome& outcome);
  boost::asio::awaitable<std::expected<void, core::IoError>> publish_write(const MqttVar& var, Bytes payload);

  MqttIo io_;
  core::EventCache cache_;
  core::PollStats stats_;
};

}  // namespace korvidane::io::mqtt
