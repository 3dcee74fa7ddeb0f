/*
 * Renders a ModbusError as text, sorts it into a core::ErrorKind and names device exception codes;
 * the text follows the kind alone, while the classification lets a recorded cause win.
 */
#include "io/modbus/error.hpp"

#include <fmt/format.h>

namespace korvidane::io::modbus {

std::string ModbusError::display() const {
  switch (kind) {
    case Kind::Comm: return fmt::format("comm error: {}", text);
    case Kind::ConnectionClosed: return "connection closed by peer";
    case Kind::Protocol: return fmt::format("protocol error: {}", text);
    case Kind::Exception: return fmt::format("modbus exception {:#04x}: {}", code, text);
    case Kind::NoReply: return "no reply (lost)";
    case Kind::Other: return text;
  }
  return text;
}

core::ErrorKind ModbusError::error_kind() const {
  // A recorded cause outranks the kind: no_reply().as_protocol() displays as a protocol error but
  // still reports TimedOut, because as_protocol() stores the earlier classification as the cause.
  if (cause != core::ErrorKind::Unspecified) return cause;
  switch (kind) {
    case Kind::Comm: break;
    case Kind::ConnectionClosed: return core::ErrorKind::Closed;
    case Kind::Protocol: return core::ErrorKind::Protocol;
    case Kind::Exception: return core::ErrorKind::DeviceException;
    case Kind::NoReply: return core::ErrorKind::TimedOut;
    case Kind::Other: break;
  }
  return core::ErrorKind::Unspecified;
}

const char* modbus_exception_name(std::uint8_t code) {
  // Codes without a case, such as 0, 7 and 9, give the default text, so the result is never null;
  // it is a literal and needs no freeing.
  switch (code) {
    case 1: return "ILLEGAL FUNCTION";
    case 2: return "ILLEGAL DATA ADDRESS";
    case 3: return "ILLEGAL DATA VALUE";
    case 4: return "SLAVE DEVICE FAILURE";
    case 5: return "ACKNOWLEDGE";
    case 6: return "SLAVE DEVICE BUSY";
    case 8: return "MEMORY PARITY ERROR";
    case 10: return "GATEWAY PATH UNAVAILABLE";
    case 11: return "GATEWAY TARGET DEVICE FAILED TO RESPOND";
    default: return "UNKNOWN ERROR";
  }
}

}  // namespace korvidane::io::modbus
