#pragma once
// The tests use the shared coroutine runner and TCP link pair under this namespace.
#include <gtest/gtest.h>

#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

namespace korvidane::io::opcua::test {
using namespace korvidane::testing;
}  // namespace korvidane::io::opcua::test
