// The main of every test program: GoogleTest's, except that a run which skipped
// a test and failed none exits with kSkippedExit, so that CTest lists the
// program as skipped instead of counting it as passed.
//
// A program started by hand finds the source and build folders as CTest hands
// them over (KV_SOURCE_DIR, KV_BINARY_DIR): the build folder is the nearest one
// above the program that holds CMakeCache.txt, the source folder the one that
// cache names.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/peers_required.hpp"

namespace {

void default_folders() {
  if (std::getenv("KV_SOURCE_DIR") != nullptr && std::getenv("KV_BINARY_DIR") != nullptr) return;
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  for (auto dir = program.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    std::ifstream cache(dir / "CMakeCache.txt");
    if (!cache) continue;
    constexpr std::string_view kHome = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);) {
      if (line.starts_with(kHome)) ::setenv("KV_SOURCE_DIR", line.substr(kHome.size()).c_str(), 0);
    }
    ::setenv("KV_BINARY_DIR", dir.c_str(), 0);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  default_folders();
  ::testing::InitGoogleTest(&argc, argv);
  if (RUN_ALL_TESTS() != 0) return 1;
  const auto* unit = ::testing::UnitTest::GetInstance();
  return unit->skipped_test_count() > 0 ? korvidane::testing::kSkippedExit : 0;
}
