#pragma once
// The error of every OPC UA operation, its display text and its conversion into
// the driver interface's IoError.

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "core/errors.hpp"

namespace korvidane::io::opcua {

class OpcUaError {
 public:
  enum class Kind : std::uint8_t { Comm, Decode, Protocol, ServiceFault, Other };

  static OpcUaError comm(core::CommError e) { return OpcUaError(Kind::Comm, {}, 0, std::move(e)); }
  static OpcUaError decode(std::string text) { return OpcUaError(Kind::Decode, std::move(text)); }
  static OpcUaError protocol(std::string text) { return OpcUaError(Kind::Protocol, std::move(text)); }
  /// `name` is the status name of `code`.
  static OpcUaError service_fault(std::string name, std::uint32_t code) {
    return OpcUaError(Kind::ServiceFault, std::move(name), code);
  }
  static OpcUaError other(std::string text) { return OpcUaError(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  /// The carried text without prefix (the status name of a service fault).
  const std::string& text() const { return text_; }
  /// The status code of a service fault, else 0.
  std::uint32_t code() const { return code_; }
  const core::CommError* comm_error() const { return kind_ == Kind::Comm ? &comm_ : nullptr; }

  /// "comm error: …", "decode error: …", "protocol error: …",
  /// "service fault: Name (0x…)" or the text alone.
  std::string display() const;
  /// A comm error stays the IoError's CommError; every other kind becomes its display text.
  core::IoError to_io_error() const;

 private:
  OpcUaError(Kind kind, std::string text, std::uint32_t code = 0, core::CommError comm = core::CommError::other({}))
      : kind_(kind), text_(std::move(text)), code_(code), comm_(std::move(comm)) {}

  Kind kind_;
  std::string text_;
  std::uint32_t code_;
  core::CommError comm_;
};

template <class T>
using Result = std::expected<T, OpcUaError>;

/// Thrown inside the codec and caught where a Result is handed out, so that a
/// decoder can be written as straight-line code.
struct DecodeFailure {
  OpcUaError error;
};

/// Runs `f` and turns a DecodeFailure into the Result's error.
template <class F>
auto guarded(F&& f) -> Result<decltype(f())> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (DecodeFailure& e) {
    return std::unexpected(std::move(e.error));
  }
}

}  // namespace korvidane::io::opcua
