#pragma once
// Snapshots and recordings are records of one shape: "id", "name", a time in
// milliseconds and a list of items, in that order. Each kind describes its
// record and item once (core/record_fields.hpp), which gives their readers and
// ordered forms; the stored form and the fields of a stored record, which the
// lists use without reading the items, are written once here over the keys.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "host/stored_value.hpp"

namespace korvidane::host {

template <class Record, class Item>
struct ListedRecordForm {
  // "id", "name", the time's key and the items' key, from the record's description.
  std::span<const std::string_view> keys;
  std::int64_t Record::*time;
  std::vector<Item> Record::*items;
  core::JsonResult<Record> (*read)(const core::JsonValue&, const core::ReadContext&);
  core::OrderedJson (*to_ordered)(const Record&);
  core::JsonResult<Item> (*read_item)(const core::JsonValue&, const core::ReadContext&);
  core::OrderedJson (*item_to_ordered)(const Item&);
  core::JsonValue (*item_to_stored)(Item&&);
};

// The stored form: a generic JSON value, so its object keys are sorted. Built
// member by member: nlohmann's initializer lists copy every member twice.
template <class Record, class Item>
core::JsonValue listed_record_stored(const ListedRecordForm<Record, Item>& form, std::string id, std::string name,
                                     std::int64_t time, core::JsonValue items) {
  core::JsonValue out = core::JsonValue::object();
  auto& members = out.get_ref<core::JsonValue::object_t&>();
  members.emplace(form.keys[0], std::move(id));
  members.emplace(form.keys[1], std::move(name));
  members.emplace(form.keys[2], time);
  members.emplace(form.keys[3], std::move(items));
  return out;
}

template <class Record, class Item>
core::JsonValue listed_record_to_stored(const ListedRecordForm<Record, Item>& form, Record&& r) {
  core::JsonValue items = core::JsonValue::array();
  auto& list = items.get_ref<core::JsonValue::array_t&>();
  list.reserve((r.*form.items).size());
  for (auto& i : r.*form.items) list.push_back(form.item_to_stored(std::move(i)));
  return listed_record_stored(form, std::move(r.id), std::move(r.name), r.*form.time, std::move(items));
}

// The fields of a record in the stored form a list holds (checked when the
// list was loaded), without reading its items.
struct StoredRecordFields {
  std::string id;
  std::string name;
  std::int64_t time = 0;
  const StoredArray* items = nullptr;  // the array of items; null if absent
};

template <class Record, class Item>
StoredRecordFields stored_record_fields(const ListedRecordForm<Record, Item>& form, const StoredElement& stored) {
  StoredRecordFields out;
  if (!stored.is_object()) return out;
  if (const core::JsonValue* v = stored.field(form.keys[0]); v && v->is_string()) out.id = v->get<std::string>();
  if (const core::JsonValue* v = stored.field(form.keys[1]); v && v->is_string()) out.name = v->get<std::string>();
  if (const core::JsonValue* v = stored.field(form.keys[2]); v && v->is_number_integer())
    out.time = v->get<std::int64_t>();
  out.items = stored.array_field(form.keys[3]);
  return out;
}

}  // namespace korvidane::host
