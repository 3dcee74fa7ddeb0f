/*
 * Turns error values into text for display: a fixed name for an error kind, and for the error
 * classes a message built from what they store. An IoError that holds a CommError puts its own
 * prefix before that error's full message.
 */
#include "core/errors.hpp"

#include <fmt/format.h>

namespace korvidane::core {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    // Shares the final return with values outside the enumeration.
    case ErrorKind::Unspecified: break;
    case ErrorKind::TimedOut: return "time-out";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::Refused: return "refused";
    case ErrorKind::DeviceException: return "device exception";
    case ErrorKind::Protocol: return "protocol";
    case ErrorKind::Configuration: return "configuration";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::System: return "system";
  }
  return "unspecified";
}

std::string CommError::display() const {
  switch (kind_) {
    case Kind::ConnectionFailed: return fmt::format("connection failed: {}", text_);
    case Kind::InvalidSetting: return fmt::format("missing or invalid setting: {}", text_);
    case Kind::Io: return fmt::format("i/o error: {}", text_);
    case Kind::Other: break;
  }
  return text_;
}

std::string IoError::display() const {
  // Prefixes add up: an Io error with text "reset" reads "comm error: i/o error: reset".
  if (const auto* comm = std::get_if<CommError>(&value_)) return fmt::format("comm error: {}", comm->display());
  return std::get<std::string>(value_);
}

}  // namespace korvidane::core
