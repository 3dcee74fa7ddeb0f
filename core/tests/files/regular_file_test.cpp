#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "core/regular_file.hpp"

namespace korvidane::core {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv_regular_file_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

  fs::path dir_;
};

// What is not a regular file is refused without blocking (a FIFO with no writer
// would hang a plain open) and without being read (/dev/zero never ends).
TEST_F(RegularFileTest, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", path("zero"));
  fs::create_symlink(path("pipe"), path("to-pipe"));
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {path("pipe"), "not a regular file"},
      {path("to-pipe"), "not a regular file"},
      {path("zero"), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir_.string(), "Is a directory"},
      {path("missing"), "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto pending = std::async(std::launch::async, [&] { return read_regular_file(c.path, 1 << 20); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.path;
    auto r = pending.get();
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.error) << c.path;
  }
}

TEST_F(RegularFileTest, ReadsRegularFilesAndLinksToThemWithinTheBound) {
  const std::string text(100, 'x');
  write("a", text);
  fs::create_symlink(path("a"), path("link"));
  EXPECT_EQ(read_regular_file(path("a"), 100).value(), text);
  EXPECT_EQ(read_regular_file(path("link"), 100).value(), text);
  EXPECT_EQ(read_regular_file(write("empty", ""), 0).value(), "");

  auto over = read_regular_file(path("a"), 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FileReadError::Kind::TooLarge);
  EXPECT_EQ(over.error().text(), "file is larger than 99 bytes");
  // A sparse file far above the bound is refused from its size, not read.
  write("sparse", "");
  ASSERT_EQ(::truncate(path("sparse").c_str(), off_t{1} << 40), 0);
  EXPECT_EQ(read_regular_file(path("sparse"), 1 << 20).error().kind, FileReadError::Kind::TooLarge);
}

// A file is read up to the size it had when it was opened: what a writer appends
// meanwhile is left out, and a file cut short gives what is left.
TEST_F(RegularFileTest, ReadsUpToTheSizeAtTheOpen) {
  write("log", "first\n");
  auto file = RegularFile::open(path("log"), 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 6u);
  std::ofstream(path("log"), std::ios::binary | std::ios::app) << std::string(1 << 16, 'y');
  EXPECT_EQ(file->read_all().value(), "first\n");

  write("cut", "0123456789");
  auto cut = RegularFile::open(path("cut"), 1 << 20);
  ASSERT_TRUE(cut);
  ASSERT_EQ(::truncate(path("cut").c_str(), 4), 0);
  EXPECT_EQ(cut->read_all().value(), "0123");
}

}  // namespace
}  // namespace korvidane::core
