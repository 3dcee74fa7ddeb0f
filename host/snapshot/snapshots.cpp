#include "host/snapshot/snapshots.hpp"

#include <array>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

namespace korvidane::host {

namespace {

using core::JsonResult;
using core::JsonValue;
using core::OrderedJson;
using core::ReadContext;
using core::RecordReader;
using core::RecordShape;

constexpr std::array<std::string_view, 3> kSnapshotValueKeys{"key", "typeName", "value"};
constexpr std::array<bool, 3> kSnapshotValueRequired{true, true, true};
constexpr RecordShape kSnapshotValueShape{"SnapshotValue", kSnapshotValueKeys, kSnapshotValueRequired};

constexpr std::array<std::string_view, 4> kSnapshotRecordKeys{"id", "name", "takenAtMs", "values"};
constexpr std::array<bool, 4> kSnapshotRecordRequired{true, true, true, true};
constexpr RecordShape kSnapshotRecordShape{"SnapshotRecord", kSnapshotRecordKeys, kSnapshotRecordRequired};

JsonResult<JsonValue> read_snapshot_json(const JsonValue& v) { return v; }

}  // namespace

const RecordShape& SnapshotKind::record_shape() { return kSnapshotRecordShape; }

JsonResult<SnapshotValue> read_snapshot_value(const JsonValue& v, const ReadContext& ctx) {
  auto r = RecordReader::open(v, ctx, kSnapshotValueShape);
  if (!r) return std::unexpected(std::move(r.error()));
  SnapshotValue out;
  if (auto e = r->get(0, out.key, core::read_string)) return std::unexpected(std::move(*e));
  if (auto e = r->get(1, out.typeName, core::read_string)) return std::unexpected(std::move(*e));
  if (auto e = r->get(2, out.value, read_snapshot_json)) return std::unexpected(std::move(*e));
  if (auto e = r->finish()) return std::unexpected(std::move(*e));
  return out;
}

JsonValue SnapshotKind::store_item(SnapshotValue&& v) {
  JsonValue item = JsonValue::object();
  auto& members = item.get_ref<JsonValue::object_t&>();
  members.emplace("key", std::move(v.key));
  members.emplace("typeName", std::move(v.typeName));
  members.emplace("value", std::move(v.value));
  return item;
}

OrderedJson SnapshotKind::ordered_item(const SnapshotValue& v) { return to_ordered_json(v); }

OrderedJson to_ordered_json(const SnapshotValue& v) {
  OrderedJson j = OrderedJson::object();
  j["key"] = v.key;
  j["typeName"] = v.typeName;
  j["value"] = core::to_ordered(v.value);
  return j;
}

OrderedJson to_ordered_json(const SnapshotRecord& r) { return ordered_form<SnapshotKind>(r); }

OrderedJson to_ordered_json(const SnapshotHeader& h) {
  OrderedJson j = OrderedJson::object();
  j["id"] = h.id;
  j["name"] = h.name;
  j["takenAtMs"] = h.takenAtMs;
  j["valueCount"] = h.valueCount;
  return j;
}

OrderedJson to_ordered_json(const DiffRow& row) {
  OrderedJson j = OrderedJson::object();
  j["key"] = row.key;
  j["typeName"] = row.typeName;
  j["valA"] = core::to_ordered(row.valA);
  j["valB"] = core::to_ordered(row.valB);
  return j;
}

SnapshotHeader make_snapshot_header(const SnapshotRecord& r) {
  return SnapshotHeader{r.id, r.name, r.takenAtMs, static_cast<std::uint64_t>(r.values.size())};
}

std::expected<SnapshotRecord, std::string> find_snapshot(const RuntimeStore& store, const std::string& conn_id,
                                                         std::string_view id) {
  auto found = find_record<SnapshotKind>(store, conn_id, id);
  if (!found) return std::unexpected(fmt::format("snapshot {} not found", id));
  return std::move(*found);
}

std::expected<StoredElement, std::string> find_stored_snapshot(const RuntimeStore& store, const std::string& conn_id,
                                                               std::string_view id) {
  auto found = find_stored_record<SnapshotKind>(store, conn_id, id);
  if (!found) return std::unexpected(fmt::format("snapshot {} not found", id));
  return found;
}

namespace {

// The rows of A's values against B's, each value seen through `key`,
// `type_name` and `value`.
template <class Values, class Key, class TypeName, class Value>
std::vector<DiffRow> diff_values(const Values& a, const Values& b, Key&& key, TypeName&& type_name, Value&& value) {
  std::unordered_map<std::string_view, const JsonValue*> in_b;
  in_b.reserve(b.size());
  for (const auto& v : b) in_b.insert_or_assign(key(v), &value(v));
  std::vector<DiffRow> rows;
  for (const auto& v : a) {
    auto it = in_b.find(key(v));
    if (it == in_b.end() || core::json_identical(value(v), *it->second)) continue;
    rows.push_back(DiffRow{std::string(key(v)), std::string(type_name(v)), value(v), *it->second});
  }
  return rows;
}

}  // namespace

std::vector<DiffRow> diff_snapshots(const SnapshotRecord& a, const SnapshotRecord& b) {
  return diff_values(
      a.values, b.values, [](const SnapshotValue& v) -> std::string_view { return v.key; },
      [](const SnapshotValue& v) -> std::string_view { return v.typeName; },
      [](const SnapshotValue& v) -> const JsonValue& { return v.value; });
}

std::vector<DiffRow> diff_stored_snapshots(const JsonValue& a, const JsonValue& b) {
  return diff_values(
      stored_field(a, 3, "values"), stored_field(b, 3, "values"),
      [](const JsonValue& v) -> std::string_view { return stored_field(v, 0, "key").get_ref<const std::string&>(); },
      [](const JsonValue& v) -> std::string_view {
        return stored_field(v, 1, "typeName").get_ref<const std::string&>();
      },
      [](const JsonValue& v) -> const JsonValue& { return stored_field(v, 2, "value"); });
}

std::int64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace korvidane::host
