#pragma once
// The per-connection lists of snapshots and recordings, each one value of the
// runtime store (namespace = connection id, key "snapshots" or "replays"),
// kept as the store's array elements so that a change writes only the records
// it adds or changes.
//
// A list kind says what its records are:
//   Record, Item                the record type and the type of its items;
//   key, plural                 its store key and its name in texts;
//   time_key, list_key          the keys of the record's time and items;
//   time, list                  the members that hold them;
//   record_shape()              the record's shape for the JSON reader;
//   read_item, store_item, ordered_item   an item's read, stored and written forms.
// Every record is {"id", "name", <time_key>, <list_key>} (or the same four
// fields as an array), is looked up by its id and kept newest first.
//
// Every change of a list runs load -> change -> save under one lock of that
// (connection, key) pair, so a task command and an inline command that change
// the same list never save over each other's change. A stored value that
// cannot be read is shown as an empty list, but no change is saved over it:
// the user's unreadable data stays until it reads again.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "host/runtime_store.hpp"

namespace korvidane::host {

using StoredElement = RuntimeStore::Element;

// The lock of one list, held from its load to its save, and the elements of
// that list already known to read as records (so each is read once).
struct RecordListGuard {
  std::unique_lock<std::mutex> lock;
  std::vector<StoredElement>* readable = nullptr;
};

RecordListGuard lock_record_list(const RuntimeStore& store, const std::string& conn_id, std::string_view key);

// "stored {what} of {conn_id} cannot be read and are kept unchanged"
std::string unreadable_list_text(std::string_view what, const std::string& conn_id);

// A field of a stored element that reads as a record (or of one of its items),
// by its place in the array form or its key in the object form.
const core::JsonValue& stored_field(const core::JsonValue& element, std::size_t index, std::string_view key);

// The id and the time of a stored element that reads as a record.
const std::string& stored_record_id(const core::JsonValue& element);
std::int64_t stored_record_time(const core::JsonValue& element, std::string_view time_key);

#define KV_TRY_FIELD(reader_call) \
  if (auto e_ = (reader_call)) return std::unexpected(std::move(*e_))

// Object form by key (unlisted keys ignored, every key required, none twice)
// or array form in field order.
template <class Kind>
core::JsonResult<typename Kind::Record> read_record(const core::JsonValue& v, const core::ReadContext& ctx) {
  auto r = core::RecordReader::open(v, ctx, Kind::record_shape());
  if (!r) return std::unexpected(std::move(r.error()));
  typename Kind::Record out;
  KV_TRY_FIELD(r->get(0, out.id, core::read_string));
  KV_TRY_FIELD(r->get(1, out.name, core::read_string));
  KV_TRY_FIELD(r->get(2, out.*Kind::time, core::read_i64));
  KV_TRY_FIELD(r->get(3, out.*Kind::list, [&](const core::JsonValue& list) {
    return core::read_list<typename Kind::Item>(list,
                                                [&](const core::JsonValue& e) { return Kind::read_item(e, ctx); });
  }));
  KV_TRY_FIELD(r->finish());
  return out;
}

#undef KV_TRY_FIELD

// The stored form: a generic JSON value, so its object keys are sorted. Built
// member by member: nlohmann's initializer lists copy every member twice.
template <class Kind>
core::JsonValue stored_form(typename Kind::Record&& r) {
  auto& items = r.*Kind::list;
  core::JsonValue list = core::JsonValue::array();
  auto& elements = list.get_ref<core::JsonValue::array_t&>();
  elements.reserve(items.size());
  for (auto& item : items) elements.push_back(Kind::store_item(std::move(item)));
  core::JsonValue out = core::JsonValue::object();
  auto& members = out.get_ref<core::JsonValue::object_t&>();
  members.emplace("id", std::move(r.id));
  members.emplace("name", std::move(r.name));
  members.emplace(std::string(Kind::time_key), r.*Kind::time);
  members.emplace(std::string(Kind::list_key), std::move(list));
  return out;
}

// The written form, keys in declared order.
template <class Kind>
core::OrderedJson ordered_form(const typename Kind::Record& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j[std::string(Kind::time_key)] = r.*Kind::time;
  core::OrderedJson items = core::OrderedJson::array();
  for (const auto& item : r.*Kind::list) items.push_back(Kind::ordered_item(item));
  j[std::string(Kind::list_key)] = std::move(items);
  return j;
}

// The export document: a pretty-printed JSON array of the records.
template <class Kind>
std::string export_document(const std::vector<const typename Kind::Record*>& records) {
  core::OrderedJson array = core::OrderedJson::array();
  for (const auto* r : records) array.push_back(ordered_form<Kind>(*r));
  return core::write_pretty(array);
}

// A list as loaded: the records, and whether a stored value was there but could
// not be read (the records are then empty).
template <class Record>
struct LoadedList {
  std::vector<Record> records;
  bool unreadable = false;
};

// The stored elements, under the held lock. Absent gives an empty list; a value
// that is not an array or holds one element that cannot be read gives an
// empty, unreadable list.
template <class Kind>
LoadedList<StoredElement> stored_elements(const RuntimeStore& store, const std::string& conn_id,
                                          RecordListGuard& guard) {
  LoadedList<StoredElement> out;
  auto stored = store.get_list(conn_id, std::string(Kind::key));
  if (!stored.present) return out;
  if (!stored.array) {
    out.unreadable = true;
    return out;
  }
  std::unordered_set<const core::JsonValue*> known;
  known.reserve(guard.readable->size());
  for (const auto& e : *guard.readable) known.insert(e.get());
  for (const auto& e : stored.elements) {
    if (known.contains(e.get())) continue;
    if (!read_record<Kind>(*e, core::ReadContext{})) {
      out.unreadable = true;
      return out;
    }
  }
  *guard.readable = stored.elements;
  out.records = std::move(stored.elements);
  return out;
}

template <class Kind>
LoadedList<typename Kind::Record> load_records(const RuntimeStore& store, const std::string& conn_id) {
  auto guard = lock_record_list(store, conn_id, Kind::key);
  auto stored = stored_elements<Kind>(store, conn_id, guard);
  LoadedList<typename Kind::Record> out;
  out.unreadable = stored.unreadable;
  out.records.reserve(stored.records.size());
  for (const auto& e : stored.records) out.records.push_back(*read_record<Kind>(*e, core::ReadContext{}));
  return out;
}

// The stored element of the first record with the id, null when there is none
// or the list cannot be read.
template <class Kind>
StoredElement find_stored_record(const RuntimeStore& store, const std::string& conn_id, std::string_view id) {
  auto guard = lock_record_list(store, conn_id, Kind::key);
  auto stored = stored_elements<Kind>(store, conn_id, guard);
  for (auto& e : stored.records)
    if (stored_record_id(*e) == id) return std::move(e);
  return nullptr;
}

// The first record with the id, none when there is none or the list cannot be read.
template <class Kind>
std::optional<typename Kind::Record> find_record(const RuntimeStore& store, const std::string& conn_id,
                                                 std::string_view id) {
  auto element = find_stored_record<Kind>(store, conn_id, id);
  if (!element) return std::nullopt;
  return *read_record<Kind>(*element, core::ReadContext{});
}

// Loads the list's elements under its lock, lets `change` edit them and saves
// them; a list that cannot be read is refused.
template <class Kind, class Change>
std::expected<void, std::string> change_record_list(RuntimeStore& store, const std::string& conn_id, Change&& change) {
  auto guard = lock_record_list(store, conn_id, Kind::key);
  auto stored = stored_elements<Kind>(store, conn_id, guard);
  if (stored.unreadable) return std::unexpected(unreadable_list_text(Kind::plural, conn_id));
  std::vector<StoredElement> elements = std::move(stored.records);
  change(elements);
  // What this list writes reads back as records.
  *guard.readable = elements;
  auto saved = store.set_list(conn_id, std::string(Kind::key), std::move(elements));
  if (!saved) return std::unexpected(saved.error().to_string());
  return {};
}

template <class Kind>
StoredElement stored_record(typename Kind::Record&& record) {
  return std::make_shared<const core::JsonValue>(stored_form<Kind>(std::move(record)));
}

// Puts the record at the front of the stored list (no sort).
template <class Kind>
std::expected<void, std::string> add_record_front(RuntimeStore& store, const std::string& conn_id,
                                                  typename Kind::Record record) {
  auto element = stored_record<Kind>(std::move(record));
  return change_record_list<Kind>(
      store, conn_id, [&](std::vector<StoredElement>& list) { list.insert(list.begin(), std::move(element)); });
}

// Removes every record with the id; saves also when none matched.
template <class Kind>
std::expected<void, std::string> remove_records(RuntimeStore& store, const std::string& conn_id, std::string_view id) {
  return change_record_list<Kind>(store, conn_id, [&](std::vector<StoredElement>& list) {
    std::erase_if(list, [&](const StoredElement& e) { return stored_record_id(*e) == id; });
  });
}

// Renames the first record with the id; saves also when none matched.
template <class Kind>
std::expected<void, std::string> rename_record(RuntimeStore& store, const std::string& conn_id, std::string_view id,
                                               const std::string& name) {
  return change_record_list<Kind>(store, conn_id, [&](std::vector<StoredElement>& list) {
    for (auto& e : list) {
      if (stored_record_id(*e) != id) continue;
      auto record = *read_record<Kind>(*e, core::ReadContext{});
      record.name = name;
      e = stored_record<Kind>(std::move(record));
      break;
    }
  });
}

// Adds the imported records whose id is not stored yet (two new ones with one
// id are both added), re-sorts the list newest first (stable, imported before
// stored at equal times) and saves it, also when nothing was added; gives the
// number added.
template <class Kind>
std::expected<std::uint64_t, std::string> merge_imported_records(RuntimeStore& store, const std::string& conn_id,
                                                                 std::vector<typename Kind::Record> imported) {
  std::uint64_t added = 0;
  auto changed = change_record_list<Kind>(store, conn_id, [&](std::vector<StoredElement>& list) {
    std::unordered_set<std::string_view> stored;
    for (const auto& e : list) stored.insert(stored_record_id(*e));
    std::vector<std::pair<std::int64_t, StoredElement>> merged;
    merged.reserve(imported.size() + list.size());
    for (auto& r : imported) {
      if (stored.contains(r.id)) continue;
      merged.emplace_back(r.*Kind::time, stored_record<Kind>(std::move(r)));
      ++added;
    }
    for (auto& e : list) merged.emplace_back(stored_record_time(*e, Kind::time_key), std::move(e));
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    list.clear();
    for (auto& [t, e] : merged) list.push_back(std::move(e));
  });
  if (!changed) return std::unexpected(changed.error());
  return added;
}

// A whole text holding one JSON array of records, or the reader's error.
template <class Kind>
core::JsonResult<std::vector<typename Kind::Record>> read_records_text(std::string_view text) {
  auto doc = core::parse_json_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const auto ctx = doc->context();
  return core::read_list<typename Kind::Record>(doc->value,
                                                [&](const core::JsonValue& e) { return read_record<Kind>(e, ctx); });
}

}  // namespace korvidane::host
