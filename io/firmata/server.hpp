#pragma once
// The simulated Firmata board: a model of a board built from the connection's
// variables, shared by every client and the host's own session. It answers the
// queries a Firmata host sends at start-up, takes the clients' pin writes into the
// model, and reports the values the user sets on its inputs to every client.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "comm/common/write_within.hpp"
#include "core/io.hpp"
#include "core/session_config.hpp"
#include "io/firmata/address.hpp"
#include "io/firmata/codec.hpp"

namespace korvidane::io::firmata {

inline constexpr std::string_view kBoardName = "ZozirozIvedavira";
// Messages held for a client that is slow to read; past this the oldest go.
inline constexpr std::size_t kClientBacklog = 256;
// Bytes held for one client, what is being written to it included; a client with
// more has stopped reading and is dropped, as is one that takes longer than the
// send limit (comm::kSendLimit) over one write.
inline constexpr std::size_t kClientBacklogBytes = 64 * 1024;

struct FirmataBoard {
  std::array<std::uint16_t, 16> analog_inputs{};
  std::array<std::uint8_t, 16> digital_ports{};
  std::map<std::uint8_t, std::uint16_t> analog_outputs;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> i2c_registers;
  std::map<std::uint8_t, std::int32_t> encoder_positions;
  std::map<std::uint8_t, std::int32_t> stepper_positions;
  std::map<std::uint8_t, Bytes> onewire_data;
};

class FirmataServer final : public core::ServerHandler, public std::enable_shared_from_this<FirmataServer> {
 public:
  FirmataServer(const core::SessionConfig& config, std::shared_ptr<core::ServerState> state,
                std::chrono::milliseconds send_limit = comm::kSendLimit);

  boost::asio::awaitable<void> serve_client(core::CommPtr comm, bool internal) override;
  std::vector<core::PollValue> poll() override;
  std::expected<void, core::IoError> write(std::string_view name, const core::JsonValue& value) override;

  // The pins the board shows in its capability reply, and the analog channel of each
  // (0x7F for none): the pins its variables use, the analog channels after them.
  const std::vector<PinCapabilities>& capabilities() const { return capabilities_; }
  const Bytes& analog_mapping() const { return analog_mapping_; }

  struct Client;

 private:
  // Sets an input in the model; the report to send to every client, if any. Board lock held.
  std::optional<Bytes> set_input_locked(const FirmataVar& var, const core::JsonValue& value);
  // What one message from a client does; a reply for that client alone, if any.
  std::optional<Bytes> handle(const FirmataMessage& message, bool internal);
  void broadcast(const Bytes& message);
  void tell_internal(const Bytes& message);
  const FirmataVar* find_input(EFirmataMode a, EFirmataMode b, std::uint8_t pin) const;

  std::vector<FirmataVar> vars_;
  std::shared_ptr<core::ServerState> state_;
  std::chrono::milliseconds send_limit_;
  std::vector<PinCapabilities> capabilities_;
  Bytes analog_mapping_;
  std::array<std::uint8_t, 16> input_mask_{};

  std::mutex board_mutex_;
  FirmataBoard board_;

  std::mutex clients_mutex_;
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace korvidane::io::firmata
