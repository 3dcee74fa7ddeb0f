#pragma once
// The Modbus peer tests use the shared peer-process support, plus the libmodbus
// programs built for them.
#include <string>

#include "tests/support/peer_support.hpp"

namespace korvidane::io::modbus::test {
using namespace korvidane::testing::peers;

std::string peer_bin(const std::string& name);  // a libmodbus program built for the tests
}  // namespace korvidane::io::modbus::test
