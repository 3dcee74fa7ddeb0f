// Drives the real korvidane binary through its stdin/stdout bridge with a
// python3 client, against a temporary data folder, across a restart.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

TEST(HostBridge, PythonClientDrivesTheBinary) {
  const char* src = std::getenv("KV_SOURCE_DIR");
  const char* bin = std::getenv("KV_BINARY_DIR");
  ASSERT_TRUE(src != nullptr && bin != nullptr);
  auto tmp = std::filesystem::temp_directory_path() / fmt::format("kv-bridge-{}", ::getpid());
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  std::string cmd = fmt::format("/usr/bin/python3 {}/host/tests/bridge_client.py {}/app/korvidane {}/data 2>&1", src,
                                bin, tmp.string());
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    std::system(fmt::format("cat {}/stderr.log", tmp.string()).c_str());
  }
  EXPECT_EQ(rc, 0);
  std::filesystem::remove_all(tmp);
}

}  // namespace
