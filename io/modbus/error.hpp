#pragma once
// Errors of the Modbus client session and the simulated server.

#include <cstdint>
#include <string>

namespace korvidane::io::modbus {

struct ModbusError {
  enum class Kind : std::uint8_t { Comm, ConnectionClosed, Protocol, Exception, NoReply, Other };

  Kind kind = Kind::Other;
  std::string text;       // Comm: the transport's own text; Protocol/Other: the message; Exception: the name
  std::uint8_t code = 0;  // Exception only

  static ModbusError comm(std::string t) { return {Kind::Comm, std::move(t), 0}; }
  static ModbusError closed() { return {Kind::ConnectionClosed, {}, 0}; }
  static ModbusError protocol(std::string t) { return {Kind::Protocol, std::move(t), 0}; }
  static ModbusError exception(std::uint8_t c, std::string name) { return {Kind::Exception, std::move(name), c}; }
  static ModbusError no_reply() { return {Kind::NoReply, {}, 0}; }
  static ModbusError other(std::string t) { return {Kind::Other, std::move(t), 0}; }

  std::string display() const;
};

// Name of a Modbus exception code ("ILLEGAL DATA ADDRESS" …).
const char* modbus_exception_name(std::uint8_t code);

}  // namespace korvidane::io::modbus
