/*
 * Renders an OpcDaError as one line of text and wraps it, led by the phase it belongs to, in a
 * core IoError. The wrapping passes on text alone, so code that must branch on kind() or code()
 * has to do so before this step.
 */
#include "io/opc-da/error.hpp"

#include <fmt/format.h>

namespace korvidane::io::opcda {

// The listed names start with a space because display() appends them straight after the digits:
// 0x80004005 gives "HRESULT 0x80004005 (E_FAIL)", while an unlisted code ends after its digits.
std::string_view hresult_name(std::uint32_t hr) {
  switch (hr) {
    case 0x80004001: return " (E_NOTIMPL)";
    case 0x80004005: return " (E_FAIL)";
    case 0x80070005: return " (E_ACCESSDENIED)";
    case 0x8002801D: return " (TYPE_E_LIBNOTREGISTERED)";
    case 0x80040154: return " (REGDB_E_CLASSNOTREG)";
    case 0xC0040001: return " (OPC_E_INVALIDHANDLE)";
    case 0xC0040007: return " (OPC_E_UNKNOWNITEMID)";
    case 0xC0040008: return " (OPC_E_INVALIDITEMID)";
    case 0xC004000A: return " (OPC_E_UNKNOWNPATH)";
    default: return "";
  }
}

std::string OpcDaError::display() const {
  switch (kind_) {
    case Kind::Hresult: return fmt::format("HRESULT 0x{:08X}{}", code_, hresult_name(code_));
    case Kind::RpcFault: return fmt::format("RPC fault 0x{:08X}", code_);
    case Kind::Auth: return "authentication failed: " + text_;
    case Kind::Decode: return "decode error: " + text_;
    case Kind::Io: return "io error: " + text_;
    case Kind::Other: break;
  }
  return text_;
}

core::IoError opc_da_error_context(std::string_view phase, const OpcDaError& error) {
  return core::IoError::other(fmt::format("OPC DA {}: {}", phase, error.display()));
}

core::IoError opc_da_error_text(std::string_view phase, std::string_view text) {
  return core::IoError::other(fmt::format("OPC DA {}: {}", phase, text));
}

}  // namespace korvidane::io::opcda
