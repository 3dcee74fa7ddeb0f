#pragma once
// Finding log files in folders: a tree of the folders that hold .txt, .log or .xml
// files. Links are followed, but a folder already on the path being scanned is
// skipped, and the depth and the number of nodes are bounded.

#include <cstddef>
#include <expected>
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
  std::size_t max_nodes = 100'000;
};

// The nodes of the given paths, in the given order; paths that yield nothing are left
// out. An error when a tree is deeper or larger than the limits.
std::expected<std::vector<LogNode>, std::string> scan_log_paths(const std::vector<std::string>& paths,
                                                                ScanLimits limits = {});

nlohmann::ordered_json to_json(const LogNode& node);

}  // namespace korvidane::log
