#pragma once
// Whether a test may run without its peer. Every peer is required unless the
// environment says PEERS=optional (and CI is not "true"): a peer test whose peer,
// tool, privilege or service is missing then fails, naming what is missing and
// how to get it. Under PEERS=optional the test is skipped instead, and the test
// program ends with kSkippedExit, which CTest counts as skipped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace korvidane::testing {

// The exit status of a test program that skipped a test and failed none
// (CTest's SKIP_RETURN_CODE of every test).
inline constexpr int kSkippedExit = 77;

inline bool peers_optional() {
  const char* ci = std::getenv("CI");
  if (ci && std::string_view(ci) == "true") return false;
  const char* peers = std::getenv("PEERS");
  return peers && std::string_view(peers) == "optional";
}

}  // namespace korvidane::testing

// Ends the current test (or SetUp) unless `available` holds: a failure that
// says `what` is missing, or a skip under PEERS=optional. `what` is streamed,
// e.g. KV_REQUIRE_PEER(have_program("mbpoll"), "mbpoll is not installed: run scripts/setup").
#define KV_REQUIRE_PEER(available, what)                   \
  if (available) {                                         \
  } else if (::korvidane::testing::peers_optional())       \
    GTEST_SKIP() << "peer missing: " << what;              \
  else                                                     \
    GTEST_FAIL() << "peer missing: " << what
