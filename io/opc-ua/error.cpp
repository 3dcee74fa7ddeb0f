/*
 * Renders an OpcUaError as prefixed text and converts it to the driver interface's IoError,
 * reusing that text for every kind except Comm.
 */
#include "io/opc-ua/error.hpp"

#include <fmt/format.h>

namespace korvidane::io::opcua {

std::string OpcUaError::display() const {
  switch (kind_) {
    case Kind::Comm: return fmt::format("comm error: {}", comm_.display());
    case Kind::Decode: return fmt::format("decode error: {}", text_);
    case Kind::Protocol: return fmt::format("protocol error: {}", text_);
    // Zero-padded to eight hex digits: code 0x1F prints as 0x0000001F.
    case Kind::ServiceFault: return fmt::format("service fault: {} (0x{:08X})", text_, code_);
    case Kind::Other: break;
  }
  return text_;
}

core::IoError OpcUaError::to_io_error() const {
  switch (kind_) {
    // Copies the CommError itself, so callers can still inspect it.
    case Kind::Comm: return core::IoError(comm_);
    case Kind::Decode:
    case Kind::Protocol: return core::IoError::protocol(display());
    case Kind::ServiceFault: return core::IoError::device_exception(display());
    case Kind::Other: break;
  }
  return core::IoError::other(display());
}

}  // namespace korvidane::io::opcua
