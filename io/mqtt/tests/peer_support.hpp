#pragma once
// The peer tests use the shared peer-process support under this namespace.
#include "tests/support/peer_support.hpp"

namespace korvidane::io::mqtt::test {
using namespace korvidane::testing::peers;
}  // namespace korvidane::io::mqtt::test
