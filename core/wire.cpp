/*
 * Words a WireError; a cap error with need and have both zero is the mark that malformed_at
 * leaves.
 */
#include "core/wire.hpp"

#include <fmt/core.h>

namespace korvidane::core {

std::string WireError::text() const {
  if (over_cap) {
    if (need == 0 && have == 0) return fmt::format("malformed field at offset {}", at);
    return fmt::format("count {} at offset {} exceeds {}", need, at, have);
  }
  return fmt::format("need {} bytes at offset {}, {} left", need, at, have);
}

}  // namespace korvidane::core
