#pragma once
// Snapshots: named sets of variable values of one connection, kept newest
// first under the key "snapshots" of the connection's runtime-store namespace.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/runtime_store.hpp"
#include "host/snapshot/record_list.hpp"
#include "plugin/answer_writer.hpp"

namespace korvidane::host {

struct SnapshotValue {
  std::string key;
  std::string typeName;
  core::JsonValue value;
};

struct SnapshotRecord {
  std::string id;
  std::string name;
  std::int64_t takenAtMs = 0;
  std::vector<SnapshotValue> values;
};

struct SnapshotHeader {
  std::string id;
  std::string name;
  std::int64_t takenAtMs = 0;
  std::uint64_t valueCount = 0;
};

struct DiffRow {
  std::string key;
  std::string typeName;
  core::JsonValue valA;
  core::JsonValue valB;
};

// Object form by key (unlisted keys ignored, every key required, none twice)
// or array form in field order.
core::JsonResult<SnapshotValue> read_snapshot_value(const core::JsonValue& v, const core::ReadContext& ctx);
core::JsonResult<SnapshotRecord> read_snapshot_record(const core::JsonValue& v, const core::ReadContext& ctx);

// Keys in declared order.
core::OrderedJson to_ordered_json(const SnapshotValue& value);
core::OrderedJson to_ordered_json(const SnapshotRecord& record);
core::OrderedJson to_ordered_json(const SnapshotHeader& header);
core::OrderedJson to_ordered_json(const DiffRow& row);

SnapshotHeader make_snapshot_header(const SnapshotRecord& record);
// The same from a record in its stored form, without reading its values.
SnapshotHeader stored_snapshot_header(const StoredElement& stored);

// The stored form of a record: a generic JSON value, so its object keys are sorted.
core::JsonValue snapshot_to_stored(SnapshotRecord&& record);
core::JsonValue snapshot_stored_record(std::string id, std::string name, std::int64_t taken_at_ms,
                                       core::JsonValue values);
// The stored form of taken values (an array of SnapshotValue in either form),
// or the reader's error for the first that is not one.
core::JsonResult<core::JsonValue> snapshot_values_to_stored(const core::JsonValue& values);

// The connection's snapshots, newest first, under the key "snapshots".
const RecordList<SnapshotRecord>& stored_snapshots();

// The writer of a stored snapshot's answer (its ordered compact form), its
// values read as they are written; none when it cannot be read.
std::optional<AnswerWriter> stored_snapshot_writer(const ElementPtr& stored);
// The writer of the export document of stored snapshots, as a JSON string.
AnswerWriter stored_snapshots_export_writer(const std::vector<ElementPtr>& stored);

// A whole text holding one JSON array of snapshot records.
core::JsonResult<std::vector<SnapshotRecord>> read_snapshot_records_text(std::string_view text);

// The export document: a pretty-printed JSON array of the records.
std::string snapshot_export_document(const std::vector<const SnapshotRecord*>& records);

LoadedList<SnapshotRecord> load_snapshots(const RuntimeStore& store, const std::string& conn_id);

// The first record with the id, or "snapshot {id} not found".
std::expected<SnapshotRecord, std::string> find_snapshot(const StoredRecords& list, std::string_view id);

// Puts the record at the front of the stored list.
std::expected<void, std::string> add_snapshot(RuntimeStore& store, const std::string& conn_id, SnapshotRecord record);

// The same with the record in its stored form already.
std::expected<void, std::string> add_stored_snapshot(RuntimeStore& store, const std::string& conn_id,
                                                     core::JsonValue stored);

// Adds the imported records whose id is not stored yet, re-sorts the list
// newest first (stable) and saves it; gives the number added.
std::expected<std::uint64_t, std::string> merge_imported_snapshots(RuntimeStore& store, const std::string& conn_id,
                                                                   std::vector<SnapshotRecord> imported);

// For each value of A whose key B holds (B's last entry of the key) with a
// different value: one row, in A's order. 1 and 1.0 differ.
std::vector<DiffRow> diff_snapshots(const SnapshotRecord& a, const SnapshotRecord& b);
// The same on two records in their stored form, without reading them.
std::vector<DiffRow> diff_stored_snapshots(const core::JsonValue& a, const core::JsonValue& b);
// The first stored record with the id, whole, or "snapshot {id} not found".
std::expected<core::JsonValue, std::string> find_stored_snapshot(const StoredRecords& list, std::string_view id);

// The wall clock in ms since the Unix epoch, 0 before it.
std::int64_t wall_clock_ms();

}  // namespace korvidane::host
