#pragma once
// The per-connection lists of snapshots and recordings, each one value of the
// runtime store (namespace = connection id, key "snapshots" or "replays").
//
// Every change of a list runs load -> change -> save under one lock of that
// (connection, key) pair, so a task command and an inline command that change
// the same list never save over each other's change. A stored value that
// cannot be read is shown as an empty list, but no change is saved over it:
// the user's unreadable data stays in the file until it reads again.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "host/runtime_store.hpp"

namespace korvidane::host {

// Holds the lock of one list from its load to its save.
std::unique_lock<std::mutex> lock_record_list(const RuntimeStore& store, const std::string& conn_id,
                                              std::string_view key);

// A list as loaded: the records, and whether a stored value was there but could
// not be read (the records are then empty).
template <class Record>
struct LoadedList {
  std::vector<Record> records;
  bool unreadable = false;
};

// Reads the list under (conn_id, key) with `read` (one record from a stored
// element). Absent gives an empty list; a value that is not an array or holds
// one element that cannot be read gives an empty, unreadable list.
template <class Record, class Read>
LoadedList<Record> load_record_list(const RuntimeStore& store, const std::string& conn_id, std::string_view key,
                                    Read&& read) {
  LoadedList<Record> out;
  auto stored = store.get_shared(conn_id, std::string(key));
  if (!stored) return out;
  auto list = core::read_list<Record>(*stored, [&](const core::JsonValue& v) { return read(v, core::ReadContext{}); });
  if (!list) {
    out.unreadable = true;
    return out;
  }
  out.records = std::move(*list);
  return out;
}

// "stored {what} of {conn_id} cannot be read and are kept unchanged"
std::string unreadable_list_text(std::string_view what, const std::string& conn_id);

// Writes the records as one JSON array (keys of each object in ascending
// order) under (conn_id, key); a failure gives the store's error text. The
// records are moved into the stored value (`write` takes each by rvalue).
template <class Record, class Write>
std::expected<void, std::string> save_record_list(RuntimeStore& store, const std::string& conn_id, std::string_view key,
                                                  std::vector<Record>&& records, Write&& write) {
  nlohmann::json array = nlohmann::json::array();
  array.get_ref<nlohmann::json::array_t&>().reserve(records.size());
  for (auto& r : records) array.push_back(write(std::move(r)));
  auto saved = store.set(conn_id, std::string(key), std::move(array));
  if (!saved) return std::unexpected(saved.error().to_string());
  return {};
}

}  // namespace korvidane::host
