#pragma once
// ClxError: the error of every layer of the CLX driver; display() is the text
// sessions, the engine and the front end show.

#include <cstdint>
#include <string>
#include <utility>

#include "core/errors.hpp"

namespace korvidane::io::clx {

class ClxError {
 public:
  enum class Kind : std::uint8_t { Transport, Closed, Protocol, Cip, Other };

  static ClxError transport(core::CommError e) { return ClxError(Kind::Transport, e.display(), 0); }
  static ClxError closed() { return ClxError(Kind::Closed, {}, 0); }
  static ClxError protocol(std::string text) { return ClxError(Kind::Protocol, std::move(text), 0); }
  static ClxError cip(std::uint8_t status) { return ClxError(Kind::Cip, {}, status); }
  static ClxError other(std::string text) { return ClxError(Kind::Other, std::move(text), 0); }

  Kind kind() const { return kind_; }
  // The general status of a Cip error, else 0.
  std::uint8_t status() const { return status_; }
  std::string display() const;

  bool operator==(const ClxError&) const = default;

 private:
  ClxError(Kind kind, std::string text, std::uint8_t status) : kind_(kind), text_(std::move(text)), status_(status) {}
  Kind kind_;
  std::string text_;
  std::uint8_t status_;
};

// The name of a CIP general status ("Unknown CIP status" for codes without one).
const char* cip_status_name(std::uint8_t status);

}  // namespace korvidane::io::clx
