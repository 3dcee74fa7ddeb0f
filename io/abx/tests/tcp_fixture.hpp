#pragma once
// The tests use the shared coroutine runner and TCP link pair under this namespace.
#include <gtest/gtest.h>

#include "core/variable.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

namespace korvidane::io::abx::test {
using namespace korvidane::testing;

// A writable variable at an ABx address.
inline core::Variable var(std::string name, std::string address, std::string type = "short", std::uint32_t bits = 16) {
  return core::Variable{std::move(name), std::move(type), bits, true, "", {{"AbxAddress", std::move(address)}}};
}
}  // namespace korvidane::io::abx::test
