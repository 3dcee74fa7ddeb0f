#pragma once
// The test helpers now live in tests/support; this name stays for tests that
// still include it.
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

namespace korvidane::io::modbus::test {
using korvidane::testing::LinkPair;
using korvidane::testing::run;
using korvidane::testing::tcp_pair;
}  // namespace korvidane::io::modbus::test
