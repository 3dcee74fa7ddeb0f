#pragma once
// Finding log files in folders: a tree of the folders that hold .txt, .log or .xml
// files. Links are followed, but a folder already walked (the same device and
// inode, whatever link led there) is walked once only. The depth, the log files
// and folders kept, the entries visited and the time taken are bounded, and a
// stop request ends the walk; each ends it with an error text.

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace korvidane::log {

struct LogNode {
  std::string name;
  std::string path;
  std::string kind;  // "dir" or "file"
  std::vector<LogNode> children;
};

struct ScanLimits {
  std::size_t max_depth = 64;
  std::size_t max_nodes = 100'000;  // log files and folders in the answer
  // Every folder entry listed counts, kept or not: /proc and links back up the
  // tree list millions.
  std::size_t max_visited = 1'000'000;
  std::chrono::milliseconds max_time{5000};
};

// The nodes of the given paths, in the given order; paths that yield nothing are left
// out. An error when a tree is deeper or larger than the limits, when the walk
// takes longer, or when `stop` is requested.
std::expected<std::vector<LogNode>, std::string> scan_log_paths(const std::vector<std::string>& paths,
                                                                ScanLimits limits = {}, std::stop_token stop = {});

nlohmann::ordered_json to_json(const LogNode& node);

}  // namespace korvidane::log
