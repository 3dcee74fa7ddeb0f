#pragma once
// Snapshots and recordings are records of one shape: "id", "name", a time in
// milliseconds and a list of items, in that order. Their reader, their
// ordered form and their stored form are written once here, over the fields
// each kind names.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "host/stored_value.hpp"

namespace korvidane::host {

template <class Record, class Item>
struct ListedRecordForm {
  const core::RecordShape& shape;  // the record's name and its four keys
  std::int64_t Record::*time;
  std::vector<Item> Record::*items;
  core::JsonResult<Item> (*read_item)(const core::JsonValue&, const core::ReadContext&);
  core::OrderedJson (*item_to_ordered)(const Item&);
  core::JsonValue (*item_to_stored)(Item&&);
};

// Object form by key (unlisted keys ignored, every key required, none twice)
// or array form in field order.
template <class Record, class Item>
core::JsonResult<Record> read_listed_record(const ListedRecordForm<Record, Item>& form, const core::JsonValue& v,
                                            const core::ReadContext& ctx) {
  auto r = core::RecordReader::open(v, ctx, form.shape);
  if (!r) return std::unexpected(std::move(r.error()));
  Record out;
  std::optional<core::JsonError> failed = r->get(0, out.id, core::read_string);
  if (!failed) failed = r->get(1, out.name, core::read_string);
  if (!failed) failed = r->get(2, out.*form.time, core::read_i64);
  if (!failed) {
    failed = r->get(3, out.*form.items, [&](const core::JsonValue& list) {
      return core::read_list<Item>(list, [&](const core::JsonValue& e) { return form.read_item(e, ctx); });
    });
  }
  if (!failed) failed = r->finish();
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

// Keys in field order.
template <class Record, class Item>
core::OrderedJson listed_record_to_ordered(const ListedRecordForm<Record, Item>& form, const Record& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j[form.shape.keys[2]] = r.*form.time;
  core::OrderedJson items = core::OrderedJson::array();
  for (const auto& i : r.*form.items) items.push_back(form.item_to_ordered(i));
  j[form.shape.keys[3]] = std::move(items);
  return j;
}

// The stored form: a generic JSON value, so its object keys are sorted. Built
// member by member: nlohmann's initializer lists copy every member twice.
template <class Record, class Item>
core::JsonValue listed_record_stored(const ListedRecordForm<Record, Item>& form, std::string id, std::string name,
                                     std::int64_t time, core::JsonValue items) {
  core::JsonValue out = core::JsonValue::object();
  auto& members = out.get_ref<core::JsonValue::object_t&>();
  members.emplace("id", std::move(id));
  members.emplace("name", std::move(name));
  members.emplace(form.shape.keys[2], time);
  members.emplace(form.shape.keys[3], std::move(items));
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
  if (const core::JsonValue* v = stored.field("id"); v && v->is_string()) out.id = v->get<std::string>();
  if (const core::JsonValue* v = stored.field("name"); v && v->is_string()) out.name = v->get<std::string>();
  if (const core::JsonValue* v = stored.field(form.shape.keys[2]); v && v->is_number_integer())
    out.time = v->get<std::int64_t>();
  out.items = stored.array_field(form.shape.keys[3]);
  return out;
}

}  // namespace korvidane::host
