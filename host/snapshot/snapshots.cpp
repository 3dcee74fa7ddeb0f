/*
 * Converts the snapshots of a connection between typed records, ordered JSON for answers and the
 * generic JSON kept in the runtime store, and compares two snapshots. The field tables at the top
 * drive the reading and writing; kSnapshotForm hands them to the listed-record helpers, and the
 * one list from stored_snapshots does the loading, finding, adding and merging. Several operations
 * come in two variants, one on typed records and one on the stored form. No mutable state is kept
 * here: the store and the connection id come in with each call that needs them.
 */
#include "host/snapshot/snapshots.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "core/record_fields.hpp"
#include "host/snapshot/listed_record.hpp"
#include "host/snapshot/listed_record_writer.hpp"

namespace korvidane::host {

namespace {

using core::JsonResult;
using core::JsonValue;
using core::OrderedJson;
using core::ReadContext;

// The order of the fields sets both the order of the written keys and the meaning of the positions
// in the array form: ["a", "int", 1] reads as key a, typeName int, value 1.
constexpr auto kValueFields = core::record_fields<SnapshotValue>(
    "SnapshotValue", core::field("key", &SnapshotValue::key), core::field("typeName", &SnapshotValue::typeName),
    core::field("value", &SnapshotValue::value));

// stored_snapshots picks two of these fields by position, so moving or inserting a field means
// revisiting the numbers there.
constexpr auto kRecordFields = core::record_fields<SnapshotRecord>(
    "SnapshotRecord", core::field("id", &SnapshotRecord::id), core::field("name", &SnapshotRecord::name),
    core::field("takenAtMs", &SnapshotRecord::takenAtMs),
    core::field("values", &SnapshotRecord::values, core::list_of(read_snapshot_value)));

constexpr auto kHeaderFields = core::record_fields<SnapshotHeader>(
    "SnapshotHeader", core::field("id", &SnapshotHeader::id), core::field("name", &SnapshotHeader::name),
    core::field("takenAtMs", &SnapshotHeader::takenAtMs), core::field("valueCount", &SnapshotHeader::valueCount));

constexpr auto kDiffRowFields = core::record_fields<DiffRow>(
    "DiffRow", core::field("key", &DiffRow::key), core::field("typeName", &DiffRow::typeName),
    core::field("valA", &DiffRow::valA), core::field("valB", &DiffRow::valB));

// Gives the generic object with sorted keys, where to_ordered_json keeps the declared order.
// in_stored_form tests for this shape, so the two must change together.
JsonValue stored_value(SnapshotValue&& v) { return kValueFields.to_value(std::move(v)); }

// The record's keys, members, reader and writer come first, then the reader, writer and stored
// form of a single value. to_ordered_json stands here twice; the type of each member picks the
// overload.
constexpr ListedRecordForm<SnapshotRecord, SnapshotValue> kSnapshotForm{
    kRecordFields.keys(), &SnapshotRecord::takenAtMs, &SnapshotRecord::values, read_snapshot_record,
    to_ordered_json,      read_snapshot_value,        to_ordered_json,         stored_value};

// Exactly the keys "key", "typeName" (both strings) and "value": what the
// reader gives back unchanged.
bool in_stored_form(const JsonValue& v) {
  // With exactly three members, the first access and the two steps below need no check against the
  // end.
  if (!v.is_object() || v.size() != 3) return false;
  // Comparing by position works because object_t iterates in sorted order, and "key" < "typeName"
  // < "value". An object with key, note and typeName meets note at the second step and is refused.
  const auto& members = v.get_ref<const JsonValue::object_t&>();
  auto it = members.begin();
  if (it->first != "key" || !it->second.is_string()) return false;
  ++it;
  if (it->first != "typeName" || !it->second.is_string()) return false;
  ++it;
  // The value itself may be of any JSON type, null included, so only its key is compared.
  return it->first == "value";
}

}  // namespace

JsonValue snapshot_stored_record(std::string id, std::string name, std::int64_t taken_at_ms, JsonValue values) {
  return listed_record_stored(kSnapshotForm, std::move(id), std::move(name), taken_at_ms, std::move(values));
}

JsonValue snapshot_to_stored(SnapshotRecord&& r) { return listed_record_to_stored(kSnapshotForm, std::move(r)); }

JsonResult<JsonValue> snapshot_values_to_stored(const JsonValue& values) {
  const auto read = [](const JsonValue& v) { return read_snapshot_value(v, ReadContext{}); };
  // The list reader is called only for its error, so a non-array is reported in the same words as
  // elsewhere.
  if (!values.is_array()) return std::unexpected(core::read_list<SnapshotValue>(values, read).error());
  JsonValue out = JsonValue::array();
  auto& list = out.get_ref<JsonValue::array_t&>();
  list.reserve(values.size());
  for (const auto& v : values) {
    // An element already in stored form is copied without building a SnapshotValue. Others, such
    // as the array form ["a", "int", 1] or an object with a fourth key, are read and rebuilt as a
    // three-key object.
    if (in_stored_form(v)) {
      list.push_back(v);
      continue;
    }
    auto value = read(v);
    // The first unreadable element ends the conversion, and the part built so far is discarded.
    if (!value) return std::unexpected(std::move(value.error()));
    list.push_back(stored_value(std::move(*value)));
  }
  return out;
}

JsonResult<SnapshotValue> read_snapshot_value(const JsonValue& v, const ReadContext& ctx) {
  return kValueFields.read(v, ctx);
}

JsonResult<SnapshotRecord> read_snapshot_record(const JsonValue& v, const ReadContext& ctx) {
  return kRecordFields.read(v, ctx);
}

OrderedJson to_ordered_json(const SnapshotValue& v) { return kValueFields.write(v); }

OrderedJson to_ordered_json(const SnapshotRecord& r) { return kRecordFields.write(r); }

OrderedJson to_ordered_json(const SnapshotHeader& h) { return kHeaderFields.write(h); }

OrderedJson to_ordered_json(const DiffRow& row) { return kDiffRowFields.write(row); }

SnapshotHeader make_snapshot_header(const SnapshotRecord& r) {
  return SnapshotHeader{r.id, r.name, r.takenAtMs, static_cast<std::uint64_t>(r.values.size())};
}

SnapshotHeader stored_snapshot_header(const StoredElement& stored) {
  auto fields = stored_record_fields(kSnapshotForm, stored);
  // A null items pointer counts as no values, so the header reports 0 instead of failing.
  return SnapshotHeader{std::move(fields.id), std::move(fields.name), fields.time,
                        fields.items == nullptr ? 0 : fields.items->count};
}

std::optional<AnswerWriter> stored_snapshot_writer(const ElementPtr& stored) {
  return listed_record_writer(kSnapshotForm, stored);
}

AnswerWriter stored_snapshots_export_writer(const std::vector<ElementPtr>& stored) {
  return listed_records_export_writer(kSnapshotForm, stored);
}

// One constant list serves all connections. Keys 2 and 3 are positions in kRecordFields, not
// names.
const RecordList<SnapshotRecord>& stored_snapshots() {
  static constexpr RecordList<SnapshotRecord> list(RecordKind<SnapshotRecord>{
      "snapshots", "snapshots", kRecordFields.key(2), kRecordFields.key(3), read_snapshot_record,
      snapshot_to_stored});
  return list;
}

// Takes the kind from stored_snapshots, so imported text is read by the same description of a
// record as the stored list.
JsonResult<std::vector<SnapshotRecord>> read_snapshot_records_text(std::string_view text) {
  return read_records_text(text, stored_snapshots().kind());
}

std::string snapshot_export_document(const std::vector<const SnapshotRecord*>& records) {
  return records_export_document(records);
}

LoadedList<SnapshotRecord> load_snapshots(const RuntimeStore& store, const std::string& conn_id) {
  return stored_snapshots().load_records(store, conn_id);
}

std::expected<SnapshotRecord, std::string> find_snapshot(const StoredRecords& list, std::string_view id) {
  auto found = stored_snapshots().find(list, id);
  // An empty result gives this one message, while find_stored_snapshot has a second one for a
  // record that matches but cannot be read.
  if (!found) return std::unexpected(fmt::format("snapshot {} not found", id));
  return std::move(*found);
}

std::expected<void, std::string> add_snapshot(RuntimeStore& store, const std::string& conn_id, SnapshotRecord record) {
  return stored_snapshots().add_front(store, conn_id, std::move(record));
}

std::expected<void, std::string> add_stored_snapshot(RuntimeStore& store, const std::string& conn_id,
                                                     core::JsonValue stored) {
  return stored_snapshots().add_front_stored(store, conn_id, std::move(stored));
}

std::expected<std::uint64_t, std::string> merge_imported_snapshots(RuntimeStore& store, const std::string& conn_id,
                                                                   std::vector<SnapshotRecord> imported) {
  return stored_snapshots().merge_imported(store, conn_id, std::move(imported));
}

namespace {

// For each value of A whose key B holds (B's last entry of the key) with a
// different value: one row, in A's order. `fields` gives a value's key, type
// name and value.
template <class Values, class Fields>
std::vector<DiffRow> diff_values(const Values& a, const Values& b, Fields fields) {
  // Holds views and pointers into B, not copies, so B must stay unchanged until the rows are
  // built.
  std::unordered_map<std::string_view, const JsonValue*> in_b;
  in_b.reserve(b.size());
  for (const auto& v : b) {
    const auto [key, type_name, value] = fields(v);
    // Overwriting is what makes the last entry win: with y:5 followed by y:6 in B, y maps to 6.
    in_b.insert_or_assign(key, value);
  }
  std::vector<DiffRow> rows;
  // With A = x:1, y:2, z:3 and B = x:1, y:5, y:6, only y gives a row, 2 against 6: x is equal and
  // z is not in B. Keys found only in B give no row, and a key repeated in A is compared once per
  // entry.
  for (const auto& v : a) {
    const auto [key, type_name, value] = fields(v);
    auto it = in_b.find(key);
    if (it == in_b.end() || core::json_identical(*value, *it->second)) continue;
    // The type name is A's; a type name that differs in B does not by itself make a row. The row
    // copies both values, so it outlives the snapshots.
    rows.push_back(DiffRow{std::string(key), std::string(type_name), *value, *it->second});
  }
  return rows;
}

// Returns a reference into v, or to a null that lives as long as the program.
// diff_stored_snapshots keeps the address of the result, so this must not become a return by
// value.
const JsonValue& member_or_null(const JsonValue& v, std::string_view key) {
  static const JsonValue kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// A missing member and one that is not a string both give an empty view, so a misshapen element
// does not stop a diff. The view points into v.
std::string_view string_member(const JsonValue& v, std::string_view key) {
  const JsonValue& m = member_or_null(v, key);
  return m.is_string() ? std::string_view(m.get_ref<const std::string&>()) : std::string_view();
}

// A record whose "values" is missing or no array counts as having none, which leads to an empty
// diff, not an error.
const JsonValue::array_t& stored_values(const JsonValue& stored) {
  static const JsonValue::array_t kNone;
  const JsonValue& values = member_or_null(stored, "values");
  return values.is_array() ? values.get_ref<const JsonValue::array_t&>() : kNone;
}

}  // namespace

std::vector<DiffRow> diff_snapshots(const SnapshotRecord& a, const SnapshotRecord& b) {
  return diff_values(a.values, b.values, [](const SnapshotValue& v) {
    return std::tuple<std::string_view, std::string_view, const JsonValue*>(v.key, v.typeName, &v.value);
  });
}

std::vector<DiffRow> diff_stored_snapshots(const JsonValue& a, const JsonValue& b) {
  return diff_values(stored_values(a), stored_values(b), [](const JsonValue& v) {
    return std::tuple<std::string_view, std::string_view, const JsonValue*>(
        string_member(v, "key"), string_member(v, "typeName"), &member_or_null(v, "value"));
  });
}

// Looks the id up among the stored elements first and reads only the match as a whole value.
std::expected<JsonValue, std::string> find_stored_snapshot(const StoredRecords& list, std::string_view id) {
  auto it = first_stored_with_id(list.elements, id);
  if (it == list.elements.end()) return std::unexpected(fmt::format("snapshot {} not found", id));
  auto whole = whole_value(**it);
  if (!whole) return std::unexpected(fmt::format("snapshot {} cannot be read: {}", id, whole.error()));
  return std::move(*whole);
}

std::int64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The sign is tested on the raw clock ticks, before the conversion to milliseconds drops the
  // fraction.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace korvidane::host
