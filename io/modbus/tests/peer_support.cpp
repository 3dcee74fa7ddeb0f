/*
 * Builds the path of a libmodbus test program under KV_BINARY_DIR, or under "." when unset.
 */
#include "io/modbus/tests/peer_support.hpp"

#include <cstdlib>

namespace korvidane::io::modbus::test {

std::string peer_bin(const std::string& name) {
  const char* b = std::getenv("KV_BINARY_DIR");
  return std::string(b ? b : ".") + "/peers/modbus/" + name;
}

}  // namespace korvidane::io::modbus::test
