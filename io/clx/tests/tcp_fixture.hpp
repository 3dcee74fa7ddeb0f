#pragma once
// The tests use the shared coroutine runner and TCP link pair under this namespace.
#include <gtest/gtest.h>

#include "io/clx/encap.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

namespace korvidane::io::clx::test {
using namespace korvidane::testing;

inline core::Bytes bytes(std::initializer_list<int> v) {
  core::Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// The parts one after another.
inline core::Bytes cat(std::initializer_list<core::Bytes> parts) {
  core::Bytes out;
  for (const core::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
}  // namespace korvidane::io::clx::test
