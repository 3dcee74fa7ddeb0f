#pragma once
// The Firmata session: configures a board over an open link, keeps the latest
// value of every variable from the board's reports and turns written values into
// Firmata messages.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "comm/common/link_reader.hpp"
#include "core/decoder.hpp"
#include "core/event_cache.hpp"
#include "core/event_pump.hpp"
#include "core/io.hpp"
#include "core/session_config.hpp"
#include "io/firmata/address.hpp"
#include "io/firmata/codec.hpp"
#include "io/firmata/input_bounds.hpp"

namespace korvidane::io::firmata {

// The longest sysex the session takes, start and end bytes included. What boards
// send stays within a few kilobytes (the longest is the capability response of a
// board with many pins, about 1.2 KB for 70 pins); a longer one is dropped as
// soon as it passes this length.
inline constexpr std::size_t kMaxSysexBytes = 64 * 1024;
// A read cycle keeps reading while reports keep coming, but no longer than this: a
// board reports its analog inputs every sampling interval, without pause.
inline constexpr std::chrono::milliseconds kCycleLimit{200};

struct FirmataTiming {
  // How long connect waits for the board's firmware report.
  std::chrono::milliseconds firmware_wait{10'000};
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds burst_wait{60};
};

// The JSON value as an integer: floats truncated (saturating, NaN 0), bools 1 and
// 0, texts read as decimal integers (0 when they are none), anything else 0.
std::int64_t value_int(const core::JsonValue& value);
// Bools as they are, numbers when not 0; anything else is off.
bool value_truthy(const core::JsonValue& value);

// Cuts the messages out of what a board sent, looking at each byte once however
// the bytes arrive: data bytes that follow no command are dropped as they are
// seen, a sysex cut short by another command byte is dropped at that byte, and
// one that passes kMaxSysexBytes without its end is dropped there, with a line on
// standard error (its data bytes that follow then follow no command). What stays
// between reads is the start of one unfinished message.
class SessionInput {
 public:
  // The next complete message of `buffer` after the one last given; nullopt when
  // there is none yet. `buffer` changes only through finish.
  std::optional<FirmataMessage> next(std::span<const std::uint8_t> buffer);
  struct Removed {
    std::size_t dropped = 0;  // part of no message given
    std::size_t carried = 0;  // of the messages given
  };
  // Removes from the front of `buffer` what next used or dropped.
  Removed finish(Bytes& buffer);
  // Sysexes dropped for their length so far.
  std::uint64_t dropped_sysex() const { return dropped_sysex_; }

 private:
  std::size_t at_ = 0;    // where the next message may start
  std::size_t used_ = 0;  // bytes before at_ that were part of a message given
  // Bytes after the start of an unfinished sysex at `at_` known to hold neither
  // its end nor another command byte.
  std::size_t sysex_scanned_ = 0;
  std::uint64_t dropped_sysex_ = 0;
  DropNotice notice_;
};

class FirmataIo final : public core::MessageSource {
 public:
  // `loopback`: the link leads to this program's own simulated board, which also
  // takes the values of inputs and reports the outputs that its clients set.
  FirmataIo(core::CommPtr comm, boost::asio::any_io_executor executor, std::vector<FirmataVar> vars,
            bool use_set_digital_pin, bool loopback);

  void begin_cycle() override { cycle_start_ = std::chrono::steady_clock::now(); }
  boost::asio::awaitable<std::expected<core::ReadOutcome, core::IoError>> read_messages(
      std::chrono::milliseconds wait) override;
  boost::asio::awaitable<std::expected<void, core::IoError>> send(Bytes message);
  // Reads and handles messages until the firmware reports itself.
  boost::asio::awaitable<std::expected<void, core::IoError>> await_firmware(std::chrono::milliseconds limit);
  // Pin modes, sampling interval and report requests, in the order they are sent.
  std::vector<Bytes> setup_messages(std::uint16_t sampling_interval_ms) const;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_one(const FirmataVar& var,
                                                                       const core::JsonValue& value);

  bool is_ok() const { return comm_ && comm_->is_ok(); }
  const std::vector<FirmataVar>& vars() const { return vars_; }
  const std::optional<ReportFirmware>& firmware() const { return firmware_; }

 private:
  // One read into the buffer within `wait`: true when bytes came.
  boost::asio::awaitable<std::expected<bool, core::IoError>> fill(std::chrono::milliseconds wait);
  // The message that writes `value` to `var`, or why it cannot be written.
  std::expected<Bytes, core::IoError> build_write(const FirmataVar& var, const core::JsonValue& value);
  void handle(core::ReadOutcome& outcome);
  void handle_sysex(const Other& sysex, core::ReadOutcome& outcome);
  // Hands `make(var, its decoder)` to every usable variable that passes `match`; true when any did.
  // A variable given a value earlier in the same handle() has that update replaced.
  template <class Match, class Make>
  bool deliver(core::ReadOutcome& outcome, Match match, Make make);

  std::shared_ptr<core::Comm> comm_;
  comm::LinkReader reader_;
  Bytes buffer_;
  SessionInput input_;
  DropPace pace_;
  std::chrono::microseconds pause_{0};  // owed for dropped bytes before the next read
  std::vector<FirmataVar> vars_;
  std::vector<const core::MemDecoder*> decoders_;  // of each variable's type; null for none
  // Per variable, its update in the outcome handle() fills (kNoUpdate: none yet).
  static constexpr std::size_t kNoUpdate = static_cast<std::size_t>(-1);
  std::vector<std::size_t> update_at_;
  std::array<std::uint8_t, 16> port_bits_{};
  bool use_set_digital_pin_;
  bool loopback_;
  std::optional<ReportFirmware> firmware_;
  std::chrono::steady_clock::time_point cycle_start_ = std::chrono::steady_clock::now();
};

class FirmataSession final : public core::ProtocolSession {
 public:
  static boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> connect(
      core::CommPtr comm, const core::SessionConfig& config, FirmataTiming timing = {});

  FirmataSession(core::CommPtr comm, boost::asio::any_io_executor executor, std::vector<FirmataVar> vars,
                 bool use_set_digital_pin, bool loopback, FirmataTiming timing);

  core::EDelivery delivery() const override { return core::EDelivery::Event; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return io_.is_ok(); }
  // The variables whose address does not read; each shows its error as its value.
  std::vector<core::LeftOutVariable> left_out() const override;
  const core::PollStats& poll_stats() const override { return stats_; }
  // The board's firmware report, as it came at connect.
  const std::optional<ReportFirmware>& firmware() const { return io_.firmware(); }

 private:
  FirmataIo io_;
  FirmataTiming timing_;
  core::EventCache cache_;
  core::PollStats stats_;
};

}  // namespace korvidane::io::firmata
