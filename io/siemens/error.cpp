/*
 * Reads a SiemensError back as a kind and a text. Both depend on which alternative the variant
 * holds, and kind goes by index, so reordering the alternatives in the header changes what it
 * reports.
 */
#include "io/siemens/error.hpp"

namespace korvidane::io::siemens {

SiemensError::Kind SiemensError::kind() const {
  switch (value_.index()) {
    case 0: return Kind::Transport;
    case 1: return Kind::ConnectionClosed;
    default: return Kind::Protocol;
  }
}

std::string SiemensError::text() const {
  if (auto* c = std::get_if<core::CommError>(&value_)) return c->display();
  if (auto* t = std::get_if<std::string>(&value_)) return *t;
  // Closed carries no text.
  return {};
}

std::string SiemensError::to_string() const {
  switch (kind()) {
    case Kind::Transport: return "comm error: " + text();
    case Kind::ConnectionClosed: return "connection closed by peer";
    case Kind::Protocol: break;
  }
  return "protocol error: " + text();
}

}  // namespace korvidane::io::siemens
