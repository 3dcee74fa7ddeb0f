#include "host/snapshot/record_list.hpp"

#include <map>
#include <memory>
#include <tuple>

#include <fmt/format.h>

namespace korvidane::host {

std::unique_lock<std::mutex> lock_record_list(const RuntimeStore& store, const std::string& conn_id,
                                              std::string_view key) {
  // One lock per (store, connection, key) for the life of the process; the
  // map grows by one entry per list ever changed, which stays small.
  static std::mutex registry_mutex;
  static std::map<std::tuple<const RuntimeStore*, std::string, std::string>, std::shared_ptr<std::mutex>> locks;
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = locks[{&store, conn_id, std::string(key)}];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  // The mutex outlives the guard: the registry never drops an entry.
  return std::unique_lock<std::mutex>(*lock);
}

std::string unreadable_list_text(std::string_view what, const std::string& conn_id) {
  return fmt::format("stored {} of {} cannot be read and are kept unchanged", what, conn_id);
}

}  // namespace korvidane::host
