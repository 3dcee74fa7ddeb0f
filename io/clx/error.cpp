/*
 * Makes the text shown for a CLX error: display() picks the wording by kind and, for a CIP error,
 * adds the status name from cip_status_name.
 */
#include "io/clx/error.hpp"

#include <fmt/format.h>

namespace korvidane::io::clx {

std::string ClxError::display() const {
  switch (kind_) {
    case Kind::Transport: return "comm error: " + text_;
    // closed() stores no text, so the wording is fixed here.
    case Kind::Closed: return "connection closed by peer";
    case Kind::Protocol: return "protocol error: " + text_;
    // The width of 4 counts the 0x prefix: status 5 gives "CIP error 0x05: Path destination
    // unknown (tag does not exist)".
    case Kind::Cip: return fmt::format("CIP error {:#04x}: {}", status_, cip_status_name(status_));
    case Kind::Other: return text_;
  }
  // Reached only when kind_ holds none of the listed values; each enumerator returns above.
  return text_;
}

// Returns string literals, so the pointer stays valid for good; gaps such as 0x07 take the
// default.
const char* cip_status_name(std::uint8_t status) {
  switch (status) {
    case 0x00: return "Success";
    case 0x01: return "Connection failure";
    case 0x02: return "Resource unavailable";
    case 0x03: return "Invalid parameter value";
    case 0x04: return "Path segment error (bad tag name)";
    case 0x05: return "Path destination unknown (tag does not exist)";
    case 0x06: return "Partial transfer";
    case 0x08: return "Service not supported";
    case 0x09: return "Invalid attribute value";
    case 0x0A: return "Attribute list error";
    case 0x0B: return "Already in requested state";
    case 0x0C: return "Object state conflict";
    case 0x0E: return "Attribute not settable";
    case 0x0F: return "Privilege violation";
    case 0x10: return "Device state conflict";
    case 0x11: return "Reply data too large";
    case 0x13: return "Not enough data";
    case 0x14: return "Attribute not supported";
    case 0x15: return "Too much data";
    case 0x1E: return "Embedded service error";
    case 0x26: return "Invalid path size";
    case 0xFF: return "General error (see extended status)";
    default: return "Unknown CIP status";
  }
}

}  // namespace korvidane::io::clx
