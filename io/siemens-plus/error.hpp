#pragma once
// The error of every S7 Plus layer: link, TLS, frame and PDU decoding.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "core/errors.hpp"

namespace korvidane::io::siemens_plus {

class S7pError {
 public:
  enum class Kind { Comm, ConnectionClosed, Protocol, ShortBuffer, Tls };

  static S7pError comm(core::CommError e) { return S7pError(Kind::Comm, std::move(e)); }
  static S7pError connection_closed() { return S7pError(Kind::ConnectionClosed, std::string()); }
  static S7pError protocol(std::string text) { return S7pError(Kind::Protocol, std::move(text)); }
  static S7pError short_buffer(std::size_t position) { return S7pError(Kind::ShortBuffer, position); }
  static S7pError tls(std::string text) { return S7pError(Kind::Tls, std::move(text)); }

  Kind kind() const { return kind_; }
  // "comm error: …", "connection closed", "protocol error: …",
  // "unexpected end of buffer at offset N" or "tls error: …".
  std::string display() const;

  bool operator==(const S7pError&) const = default;

 private:
  S7pError(Kind kind, std::variant<core::CommError, std::string, std::size_t> value)
      : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::variant<core::CommError, std::string, std::size_t> value_;
};

}  // namespace korvidane::io::siemens_plus
