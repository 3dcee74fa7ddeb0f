#pragma once
// The serial transport: a local serial port opened exclusively as a byte stream with
// the configured baud rate, data bits, parity and stop bits, and no flow control.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "core/connection.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/message_log.hpp"
#include "core/setting.hpp"

namespace korvidane::comm::serial {

// The settings, each key and default declared once for the new connection's
// settings and the reader. The device and the baud rate are required.
inline constexpr core::Setting<const char*> kPort{"port", ""};
inline constexpr core::Setting<unsigned> kBaudRate{"baudRate", 9600u};
// 5, 6 or 7; anything else reads as the default.
inline constexpr core::Setting<unsigned> kDataBits{"dataBits", 8u};
// "Even" or "Odd"; anything else reads as none.
inline constexpr core::Setting<const char*> kParity{"parity", "None"};
// 2; anything else reads as one.
inline constexpr core::Setting<unsigned> kStopBits{"stopBits", 1u};

enum class Parity : std::uint8_t { None, Odd, Even };

/// What a link is opened with, as read from the settings.
struct SerialOptions {
  std::string port;  // the device, as configured
  std::uint32_t baud_rate = kBaudRate.default_value;
  bool two_stop_bits = false;
  Parity parity = Parity::None;
  std::uint8_t data_bits = kDataBits.default_value;  // 5, 6, 7 or 8

  bool operator==(const SerialOptions&) const = default;
};

/// The text of the I/O error that ends a link whose device went away (the port reports
/// the end of its data, which a serial line never does while the device is there).
inline constexpr const char* kDeviceGone = "device disconnected";

class CommSerialFactory final : public core::CommFactory {
 public:
  core::ECommType comm_type() const override { return core::ECommType::Serial; }
  std::string_view view_id() const override { return "comm.serial"; }
  bool is_server() const override { return false; }
  /// {"port": "", "baudRate": 9600, "dataBits": 8, "parity": "None", "stopBits": 1}.
  core::JsonValue default_settings(std::string_view io_name) const override;
  std::expected<core::CommConnectorPtr, core::CommError> create_connector(const core::JsonValue& settings,
                                                                          core::MessageLog log) const override;
};

/// The settings rules of create_connector: "port" a non-empty text, "baudRate" an
/// integer 0..4294967295; "dataBits" 5, 6 or 7 else 8; "parity" "Even" or "Odd" else
/// none; "stopBits" 2 else 1.
std::expected<SerialOptions, core::CommError> read_serial_options(const core::JsonValue& settings);

class CommSerialConnector final : public core::CommConnector {
 public:
  CommSerialConnector(SerialOptions options, core::MessageLog log)
      : options_(std::move(options)), log_(std::move(log)) {}

  /// Opens the port exclusively; logs "SerialPort connected to: port, baudrate N".
  boost::asio::awaitable<std::expected<core::CommPtr, core::CommError>> open() override;

  const SerialOptions& options() const { return options_; }

 private:
  SerialOptions options_;
  core::MessageLog log_;
};

}  // namespace korvidane::comm::serial
