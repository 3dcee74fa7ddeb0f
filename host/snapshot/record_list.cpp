#include "host/snapshot/record_list.hpp"

#include <map>
#include <tuple>

#include <fmt/format.h>

namespace korvidane::host {

namespace {

struct ListState {
  std::mutex mutex;
  std::vector<StoredElement> readable;
};

}  // namespace

RecordListGuard lock_record_list(const RuntimeStore& store, const std::string& conn_id, std::string_view key) {
  // One state per (store, connection, key) for the life of the process; the
  // map grows by one entry per list ever used, which stays small.
  static std::mutex registry_mutex;
  static std::map<std::tuple<const RuntimeStore*, std::string, std::string>, std::unique_ptr<ListState>> states;
  ListState* state = nullptr;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = states[{&store, conn_id, std::string(key)}];
    if (!slot) slot = std::make_unique<ListState>();
    state = slot.get();
  }
  // The state outlives the guard: the registry never drops an entry.
  return RecordListGuard{std::unique_lock<std::mutex>(state->mutex), &state->readable};
}

std::string unreadable_list_text(std::string_view what, const std::string& conn_id) {
  return fmt::format("stored {} of {} cannot be read and are kept unchanged", what, conn_id);
}

const core::JsonValue& stored_field(const core::JsonValue& element, std::size_t index, std::string_view key) {
  if (element.is_array()) return element[index];
  return *element.find(std::string(key));
}

const std::string& stored_record_id(const core::JsonValue& element) {
  return stored_field(element, 0, "id").get_ref<const std::string&>();
}

std::int64_t stored_record_time(const core::JsonValue& element, std::string_view time_key) {
  return stored_field(element, 2, time_key).get<std::int64_t>();
}

}  // namespace korvidane::host
