/*
 * Renders an S7pError as one line of text, chosen by its kind.
 */
#include "io/siemens-plus/error.hpp"

#include <fmt/format.h>

namespace korvidane::io::siemens_plus {

// std::get relies on the header's named constructors pairing each kind with its payload type; a
// mismatched pair would throw std::bad_variant_access.
std::string S7pError::display() const {
  switch (kind_) {
    case Kind::Comm: return "comm error: " + std::get<core::CommError>(value_).display();
    case Kind::ConnectionClosed: return "connection closed";
    case Kind::Protocol: return "protocol error: " + std::get<std::string>(value_);
    case Kind::ShortBuffer: return fmt::format("unexpected end of buffer at offset {}", std::get<std::size_t>(value_));
    case Kind::Tls: return "tls error: " + std::get<std::string>(value_);
  }
  return {};
}

}  // namespace korvidane::io::siemens_plus
