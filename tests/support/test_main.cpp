// The main of every test program: GoogleTest's, except that a run which skipped
// a test and failed none exits with kSkippedExit, so that CTest lists the
// program as skipped instead of counting it as passed.

#include <gtest/gtest.h>

#include "tests/support/peers_required.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (RUN_ALL_TESTS() != 0) return 1;
  const auto* unit = ::testing::UnitTest::GetInstance();
  return unit->skipped_test_count() > 0 ? korvidane::testing::kSkippedExit : 0;
}
