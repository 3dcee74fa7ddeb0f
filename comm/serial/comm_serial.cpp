/*
 * Turns JSON settings into an open, exclusively held serial port behind the common stream
 * interface. The factory checks the settings through read_serial_options, so bad values fail
 * before any device is touched, and passes the result to a connector. The connector's open() then
 * opens the device, locks it, applies the line settings and wraps the port in a stream. Failures
 * travel as CommError values: invalid settings from the factory, connection failures from open().
 */
#include "comm/serial/comm_serial.hpp"

#include <sys/file.h>
#include <sys/ioctl.h>

#include <fmt/core.h>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/this_coro.hpp>

#include "comm/common/stream_comm.hpp"
#include "comm/common/transport_settings.hpp"
#include "core/session_config.hpp"

namespace korvidane::comm::serial {

namespace asio = boost::asio;
using core::CommError;

namespace {

using CommSerial = tcp::StreamComm<asio::serial_port>;

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace

core::JsonValue CommSerialFactory::default_settings(std::string_view) const {
  return core::defaults_object(kPort, kBaudRate, kDataBits, kParity, kStopBits);
}

// Port and baud rate are mandatory and reported when unusable. The other settings never fail: an
// unknown value falls back to a default.
std::expected<SerialOptions, CommError> read_serial_options(const core::JsonValue& object) {
  const core::CommSettings settings(object);
  auto port = settings.require_str(kPort.key);
  if (!port) return std::unexpected(port.error());
  if (port->empty()) return std::unexpected(CommError::invalid_setting(fmt::format("'{}' is required", kPort.key)));
  const auto baud = settings.get_i64(kBaudRate.key);
  if (!baud) return std::unexpected(CommError::invalid_setting(fmt::format("'{}' is required", kBaudRate.key)));
  // The upper bound is the largest 32-bit unsigned value, so the cast below loses nothing;
  // 4294967296 is refused instead of wrapping to 0.
  if (*baud < 0 || *baud > 4294967295LL) return std::unexpected(tcp::out_of_range(kBaudRate.key, *baud));

  SerialOptions options;
  options.port = std::move(*port);
  options.baud_rate = static_cast<std::uint32_t>(*baud);
  // Only 5, 6 and 7 are taken over. Anything else, 8 included, leaves the default of SerialOptions
  // in place.
  const auto data_bits = settings.get_i64(kDataBits.key);
  if (data_bits && *data_bits >= 5 && *data_bits <= 7) options.data_bits = static_cast<std::uint8_t>(*data_bits);
  // The match is exact and case-sensitive, so 'even' or a missing key means no parity.
  const auto parity = settings.get_str(kParity.key);
  options.parity = parity == "Even" ? Parity::Even : parity == "Odd" ? Parity::Odd : Parity::None;
  options.two_stop_bits = settings.get_i64(kStopBits.key) == 2;
  return options;
}

std::expected<core::CommConnectorPtr, CommError> CommSerialFactory::create_connector(const core::JsonValue& settings,
                                                                                     core::MessageLog log) const {
  auto options = read_serial_options(settings);
  if (!options) return std::unexpected(options.error());
  return std::make_unique<CommSerialConnector>(std::move(*options), std::move(log));
}

// The port is a local object, so each early return closes the device and thereby drops the lock.
asio::awaitable<std::expected<core::CommPtr, CommError>> CommSerialConnector::open() {
  auto executor = co_await asio::this_coro::executor;
  asio::serial_port port(executor);
  boost::system::error_code ec;
  port.open(options_.port, ec);
  if (ec) co_return std::unexpected(CommError::connection_failed(error_text(ec)));
  // Exclusive use: other programs that lock the device see it busy (flock), and the
  // terminal refuses further opens by unprivileged users (TIOCEXCL).
  const int fd = port.native_handle();
  // LOCK_NB makes a held lock fail at once; waiting for it would block the executor's thread.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    co_return std::unexpected(CommError::connection_failed(fmt::format("{} is already in use", options_.port)));
  }
  ::ioctl(fd, TIOCEXCL);

  using base = asio::serial_port_base;
  const auto parity = options_.parity == Parity::Even  ? base::parity::even
                      : options_.parity == Parity::Odd ? base::parity::odd
                                                       : base::parity::none;
  // Each option is set only while ec is clear. A later success would otherwise reset ec and hide
  // an earlier failure from the single check at the end.
  port.set_option(base::baud_rate(options_.baud_rate), ec);
  if (!ec) port.set_option(base::character_size(options_.data_bits), ec);
  if (!ec) port.set_option(base::parity(parity), ec);
  if (!ec) port.set_option(base::stop_bits(options_.two_stop_bits ? base::stop_bits::two : base::stop_bits::one), ec);
  if (!ec) port.set_option(base::flow_control(base::flow_control::none), ec);
  if (ec) co_return std::unexpected(CommError::connection_failed(error_text(ec)));

  // Logged only once every option has been accepted. The options and the log are not moved out of
  // the connector, so it can open again.
  log_.add_info(fmt::format("SerialPort connected to: {}, baudrate {}", options_.port, options_.baud_rate));
  co_return std::make_unique<CommSerial>(std::move(port), log_, kDeviceGone);
}

}  // namespace korvidane::comm::serial
