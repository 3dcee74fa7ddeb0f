#pragma once
// OpcDaError: the error of every layer of the OPC DA client, from the PDU codec
// to the OPC calls, and the two helpers that turn it into the core's IoError
// text "OPC DA {phase}: {error}".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace korvidane::io::opcda {

class OpcDaError {
 public:
  enum class Kind : std::uint8_t { Hresult, RpcFault, Auth, Decode, Io, Other };

  static OpcDaError hresult(std::uint32_t hr) { return {Kind::Hresult, hr, {}}; }
  static OpcDaError rpc_fault(std::uint32_t status) { return {Kind::RpcFault, status, {}}; }
  static OpcDaError auth(std::string text) { return {Kind::Auth, 0, std::move(text)}; }
  static OpcDaError decode(std::string text) { return {Kind::Decode, 0, std::move(text)}; }
  static OpcDaError io(std::string text) { return {Kind::Io, 0, std::move(text)}; }
  static OpcDaError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }

  Kind kind() const { return kind_; }
  std::uint32_t code() const { return code_; }
  const std::string& text() const { return text_; }
  std::string display() const;

  bool operator==(const OpcDaError&) const = default;

 private:
  OpcDaError(Kind kind, std::uint32_t code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  std::uint32_t code_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, OpcDaError>;

// The known HRESULT names appended to "HRESULT 0x…" (" (E_FAIL)"), empty for others.
std::string_view hresult_name(std::uint32_t hr);

core::IoError opc_da_error_context(std::string_view phase, const OpcDaError& error);
core::IoError opc_da_error_text(std::string_view phase, std::string_view text);

}  // namespace korvidane::io::opcda
