#pragma once
// Errors of the Modbus client session and the simulated server.

#include <cstdint>
#include <string>

#include "core/errors.hpp"

namespace korvidane::io::modbus {

struct ModbusError {
  enum class Kind : std::uint8_t { Comm, ConnectionClosed, Protocol, Exception, NoReply, Other };

  Kind kind = Kind::Other;
  std::string text;       // Comm: the transport's own text; Protocol/Other: the message; Exception: the name
  std::uint8_t code = 0;  // Exception only
  // What went wrong where the display kind does not say it (a time-out shown
  // as a protocol error's text); Unspecified takes it from `kind`.
  core::ErrorKind cause = core::ErrorKind::Unspecified;

  static ModbusError comm(const core::CommError& e) { return {Kind::Comm, e.display(), 0, e.error_kind()}; }
  static ModbusError closed() { return {Kind::ConnectionClosed, {}, 0}; }
  static ModbusError protocol(std::string t) { return {Kind::Protocol, std::move(t), 0}; }
  static ModbusError exception(std::uint8_t c, std::string name) { return {Kind::Exception, std::move(name), c}; }
  static ModbusError no_reply() { return {Kind::NoReply, {}, 0}; }
  static ModbusError other(std::string t) { return {Kind::Other, std::move(t), 0}; }

  std::string display() const;
  // The same error of another cause; the text stays.
  ModbusError because(core::ErrorKind why) const {
    ModbusError e = *this;
    e.cause = why;
    return e;
  }
  core::ErrorKind error_kind() const;
  // The driver's error as the session reports it: the display text, and the kind.
  // The same failure, shown as a protocol error with the text it displays.
  ModbusError as_protocol() const { return protocol(display()).because(error_kind()); }
  core::IoError to_io_error() const { return core::IoError::other(display()).with_kind(error_kind()); }
};

// Name of a Modbus exception code ("ILLEGAL DATA ADDRESS" …).
const char* modbus_exception_name(std::uint8_t code);

}  // namespace korvidane::io::modbus
