#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/json.hpp"
#include "log/log_scan.hpp"

namespace korvidane::log {
namespace {

namespace fs = std::filesystem;

class LogScan : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv_scan_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  std::string names(const std::vector<LogNode>& nodes) {
    std::string out;
    for (const auto& n : nodes) {
      out += n.name;
      if (n.kind == "dir") out += "(" + names(n.children) + ")";
      out += " ";
    }
    return out;
  }
  fs::path root_;
};

TEST_F(LogScan, TreeOfLogFilesSorted) {
  touch(root_ / "top" / "a.log");
  touch(root_ / "top" / "B.LOG");
  touch(root_ / "top" / "Sub" / "x.txt");
  touch(root_ / "top" / "c.csv");
  touch(root_ / "top" / "only_csv" / "y.csv");
  touch(root_ / "top" / ".log");
  auto r = scan_log_paths({(root_ / "top").string(), (root_ / "missing").string()});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(names(*r), "top(Sub(x.txt ) a.log B.LOG ) ");
  const auto& top = (*r)[0];
  EXPECT_EQ(top.path, (root_ / "top").string());
  EXPECT_EQ(core::write_compact(to_json(top.children[1])),
            R"({"name":"a.log","path":")" + (root_ / "top" / "a.log").string() + R"(","kind":"file","children":[]})");

  auto csv = scan_log_paths({(root_ / "top" / "only_csv").string()});
  ASSERT_TRUE(csv);
  EXPECT_TRUE(csv->empty());
  auto file = scan_log_paths({(root_ / "top" / "a.log").string()});
  ASSERT_TRUE(file);
  EXPECT_EQ(names(*file), "a.log ");
}

TEST_F(LogScan, LinkLoopsAreSkippedAndBoundsGiveErrors) {
  touch(root_ / "d" / "e" / "x.log");
  fs::create_directory_symlink(root_ / "d", root_ / "d" / "e" / "back");  // leads back onto the path
  fs::create_directory_symlink(root_ / "d" / "e", root_ / "d" / "side");  // a second way into e: walked once
  auto r = scan_log_paths({(root_ / "d").string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names(*r), "d(e(x.log ) ) ");

  fs::path deep = root_ / "deep";
  for (int i = 0; i < 5; ++i) deep /= "n";
  touch(deep / "z.log");
  auto too_deep = scan_log_paths({(root_ / "deep").string()}, ScanLimits{3, 100});
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().find("deeper than 3 levels"), std::string::npos) << too_deep.error();
  auto too_many = scan_log_paths({(root_ / "d").string()}, ScanLimits{64, 2});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "cannot scan: more than 2 log files and folders");
}

// Links that lead sideways rather than back up the path (as /proc/<pid>/root and
// cwd do) multiply a walk: each folder is walked once whatever led there, and
// entries that yield nothing still count against the bounds.
TEST_F(LogScan, SidewaysLinksAreWalkedOnceAndEveryEntryCounts) {
  // a/0 … a/9 each hold links to all ten: without the check this is 10^depth walks.
  for (int i = 0; i < 10; ++i) touch(root_ / "a" / std::to_string(i) / "x.log");
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j)
      fs::create_directory_symlink(root_ / "a" / std::to_string(j),
                                   root_ / "a" / std::to_string(i) / ("l" + std::to_string(j)));
  auto r = scan_log_paths({(root_ / "a").string()});
  ASSERT_TRUE(r) << r.error();
  // Which way into each folder comes first follows the listing's order; each one's file shows once.
  std::function<std::size_t(const std::vector<LogNode>&)> files = [&](const std::vector<LogNode>& nodes) {
    std::size_t n = 0;
    for (const auto& node : nodes) n += node.kind == "file" ? 1 : files(node.children);
    return n;
  };
  EXPECT_EQ(files(*r), 10u) << names(*r);

  for (int i = 0; i < 50; ++i) touch(root_ / "csv" / (std::to_string(i) + ".csv"));
  ScanLimits few;
  few.max_visited = 20;
  auto visited = scan_log_paths({(root_ / "csv").string()}, few);
  ASSERT_FALSE(visited);
  EXPECT_EQ(visited.error(), "cannot scan: more than 20 folder entries visited");

  ScanLimits no_time;
  no_time.max_time = std::chrono::milliseconds(-1);
  auto late = scan_log_paths({(root_ / "csv").string()}, no_time);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "cannot scan: it took longer than -1 ms");

  std::stop_source ending;
  ending.request_stop();
  auto stopped = scan_log_paths({(root_ / "csv").string()}, {}, ending.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cannot scan: the program is ending");
}

// A folder that holds more names than the bound is refused while it is being
// listed: none of its entries is looked at, so that a folder of millions of
// entries costs no more than the bound, neither in time nor in memory. (Had its
// entries been walked, the eleventh log file would have ended the scan first.)
TEST_F(LogScan, AFolderListingMoreNamesThanTheBoundIsRefusedBeforeAnyIsWalked) {
  fs::create_directories(root_ / "many");
  for (int i = 0; i < 5'000; ++i) {
    const int fd = ::open((root_ / "many" / (std::to_string(i) + ".log")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << "file " << i;
    ::close(fd);
  }
  ScanLimits limits;
  limits.max_nodes = 10;
  limits.max_visited = 1'000;
  auto r = scan_log_paths({(root_ / "many").string()}, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot scan: more than 1000 folder entries visited");
}

}  // namespace
}  // namespace korvidane::log
