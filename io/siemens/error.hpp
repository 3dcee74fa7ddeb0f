#pragma once
// The error of the S7 client and simulated server, shared by the ISO framing,
// the S7 PDU codec and the sessions.

#include <string>
#include <utility>
#include <variant>

#include "core/errors.hpp"

namespace korvidane::io::siemens {

class SiemensError {
 public:
  enum class Kind { Transport, ConnectionClosed, Protocol };

  static SiemensError transport(core::CommError e) { return SiemensError(std::move(e)); }
  static SiemensError connection_closed() { return SiemensError(Closed{}); }
  static SiemensError protocol(std::string text) { return SiemensError(std::move(text)); }

  Kind kind() const;
  // The carried text: the CommError's display text, or the protocol text.
  std::string text() const;
  // "comm error: …", "connection closed by peer" or "protocol error: …".
  std::string to_string() const;

  bool operator==(const SiemensError&) const = default;

 private:
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  explicit SiemensError(core::CommError e) : value_(std::move(e)) {}
  explicit SiemensError(Closed c) : value_(c) {}
  explicit SiemensError(std::string t) : value_(std::move(t)) {}
  std::variant<core::CommError, Closed, std::string> value_;
};

}  // namespace korvidane::io::siemens
