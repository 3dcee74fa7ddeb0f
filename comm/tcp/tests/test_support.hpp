#pragma once
// The test helpers now live in tests/support; this name stays for tests that
// still include it.
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"

namespace korvidane::comm::testing {
using namespace korvidane::testing;
}  // namespace korvidane::comm::testing
