/*
 * Walks the given paths depth first and builds a tree of the log files found, dropping folders
 * that hold none. One Scanner serves all the paths, so they share its counts, its deadline and its
 * set of walked folders. Its scan() calls itself for folder entries and has three outcomes: a
 * node, an empty optional for something skipped, or an error that unwinds the whole walk. The
 * finished tree can then be turned into nested JSON objects.
 */
#include "log/log_scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "log/text_util.hpp"

namespace korvidane::log {

namespace {

// The last component of a path, or none (a root, "..", or text that is not UTF-8).
std::optional<std::string> last_component(std::string_view path) {
  // Trailing slashes and "/." are stripped in turns until neither is left: "/var/log/./" becomes
  // "/var/log/.", then "/var/log", which gives "log".
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".." || name == "." || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

bool has_log_extension(const std::string& name) {
  auto dot = name.rfind('.');
  // A dot in first place starts a hidden name, not an extension: ".log" is refused, while "a.LOG"
  // passes once lowered.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return ext == "txt" || ext == "log" || ext == "xml";
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

class Scanner {
 public:
  Scanner(ScanLimits limits, std::stop_token stop)
      : limits_(limits), stop_(std::move(stop)), deadline_(std::chrono::steady_clock::now() + limits.max_time) {}

  // Nothing when the path yields no node.
  std::expected<std::optional<LogNode>, std::string> scan(const std::string& path, std::size_t depth) {
    // An entry is counted when it is listed and again when scan() enters it: a folder of 10 files
    // costs 1 + 10 + 10 = 21 visits.
    if (auto ended = visit()) return std::unexpected(*ended);
    struct stat st {};
    // stat() follows links; a path it fails on, such as a broken link, is skipped rather than
    // ending the walk.
    if (::stat(path.c_str(), &st) != 0) return std::optional<LogNode>{};
    std::string name = last_component(path).value_or("?");
    if (!S_ISDIR(st.st_mode)) {
      if (!has_log_extension(name)) return std::optional<LogNode>{};
      if (auto full = count()) return std::unexpected(*full);
      return std::optional<LogNode>(LogNode{std::move(name), core::lossy_utf8(path), "file", {}});
    }
    // Recorded before descending, so a link back to a parent folder yields nothing instead of
    // recursing again.
    if (!walked_.emplace(st.st_dev, st.st_ino).second) return std::optional<LogNode>{};
    // The given paths are at depth 0: with a max_depth of 64, folders at depths 0 to 63 are walked
    // and one at 64 is an error.
    if (depth >= limits_.max_depth)
      return std::unexpected(
          fmt::format("cannot scan {}: folders nested deeper than {} levels", core::lossy_utf8(path), limits_.max_depth));
    // All names are read and the folder closed before descending, so one directory handle at most
    // is open however deep the tree is.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* ent = ::readdir(d)) {
        std::string n = ent->d_name;
        if (n == "." || n == "..") continue;
        if (auto ended = visit()) {
          ::closedir(d);
          return std::unexpected(*ended);
        }
        names.push_back(std::move(n));
      }
      ::closedir(d);
    } else {
      // A folder that cannot be opened is left out like an empty one.
      return std::optional<LogNode>{};
    }
    std::vector<LogNode> children;
    for (const auto& n : names) {
      auto child = scan(join(path, n), depth + 1);
      if (!child) return std::unexpected(child.error());
      if (*child) children.push_back(std::move(**child));
    }
    if (children.empty()) return std::optional<LogNode>{};
    // Positions are sorted instead of nodes, so each name is lowered once rather than at every
    // comparison, and whole subtrees are not moved about by the sort.
    std::vector<std::size_t> order(children.size());
    std::vector<std::string> lowered(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      order[i] = i;
      lowered[i] = to_lower(children[i].name);
    }
    // Folders come first, then names ignoring case; the exact name settles ties, so "A.log" comes
    // before "a.log".
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      bool da = children[a].kind == "dir", db = children[b].kind == "dir";
      if (da != db) return da;
      if (lowered[a] != lowered[b]) return lowered[a] < lowered[b];
      return children[a].name < children[b].name;
    });
    std::vector<LogNode> sorted;
    sorted.reserve(children.size());
    for (std::size_t i : order) sorted.push_back(std::move(children[i]));
    // A folder counts as a node only here, once it is known to hold something, and so after its
    // children.
    if (auto full = count()) return std::unexpected(*full);
    return std::optional<LogNode>(LogNode{std::move(name), core::lossy_utf8(path), "dir", std::move(sorted)});
  }

 private:
  // Reaching the limit is allowed; the node after it is the error.
  std::optional<std::string> count() {
    if (++nodes_ > limits_.max_nodes)
      return fmt::format("cannot scan: more than {} log files and folders", limits_.max_nodes);
    return std::nullopt;
  }

  // Counts one entry visited; the error that ends the walk, if any.
  std::optional<std::string> visit() {
    if (++visited_ > limits_.max_visited)
      return fmt::format("cannot scan: more than {} folder entries visited", limits_.max_visited);
    // The clock is read every 256 entries: a stat costs more than a clock read,
    // but a listing of names costs less.
    if ((visited_ & 0xFF) == 1) {
      if (stop_.stop_requested()) return std::string("cannot scan: the program is ending");
      if (std::chrono::steady_clock::now() > deadline_)
        return fmt::format("cannot scan: it took longer than {} ms", limits_.max_time.count());
    }
    return std::nullopt;
  }

  ScanLimits limits_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t nodes_ = 0;
  std::size_t visited_ = 0;
  // An inode number is unique only within its device, hence the pair.
  std::set<std::pair<dev_t, ino_t>> walked_;
};

}  // namespace

std::expected<std::vector<LogNode>, std::string> scan_log_paths(const std::vector<std::string>& paths,
                                                                ScanLimits limits, std::stop_token stop) {
  Scanner scanner(limits, std::move(stop));
  std::vector<LogNode> out;
  for (const auto& p : paths) {
    // A folder already walked under an earlier path yields nothing here. Files are not in that
    // set, so a file given twice appears twice.
    auto node = scanner.scan(p, 0);
    if (!node) return std::unexpected(node.error());
    if (*node) out.push_back(std::move(**node));
  }
  return out;
}

nlohmann::ordered_json to_json(const LogNode& node) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = node.name;
  j["path"] = node.path;
  j["kind"] = node.kind;
  auto children = nlohmann::ordered_json::array();
  // The recursion goes as deep as the tree, which max_depth bounds for scanned ones. Files get an
  // empty array too, so the key is there for both kinds.
  for (const auto& c : node.children) children.push_back(to_json(c));
  j["children"] = std::move(children);
  return j;
}

}  // namespace korvidane::log
