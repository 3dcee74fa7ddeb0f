#pragma once
// Snapshots: named sets of variable values of one connection, kept newest
// first under the key "snapshots" of the connection's runtime-store namespace.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/runtime_store.hpp"
#include "host/snapshot/record_list.hpp"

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

// The snapshot list kind (see record_list.hpp).
struct SnapshotKind {
  using Record = SnapshotRecord;
  using Item = SnapshotValue;
  static constexpr std::string_view key = "snapshots";
  static constexpr std::string_view plural = "snapshots";
  static constexpr std::string_view time_key = "takenAtMs";
  static constexpr std::string_view list_key = "values";
  static constexpr auto time = &SnapshotRecord::takenAtMs;
  static constexpr auto list = &SnapshotRecord::values;
  static const core::RecordShape& record_shape();
  static core::JsonResult<SnapshotValue> read_item(const core::JsonValue& v, const core::ReadContext& ctx) {
    return read_snapshot_value(v, ctx);
  }
  static core::JsonValue store_item(SnapshotValue&& v);
  static core::OrderedJson ordered_item(const SnapshotValue& v);
};

inline core::JsonResult<SnapshotRecord> read_snapshot_record(const core::JsonValue& v, const core::ReadContext& ctx) {
  return read_record<SnapshotKind>(v, ctx);
}

// Keys in declared order.
core::OrderedJson to_ordered_json(const SnapshotValue& value);
core::OrderedJson to_ordered_json(const SnapshotRecord& record);
core::OrderedJson to_ordered_json(const SnapshotHeader& header);
core::OrderedJson to_ordered_json(const DiffRow& row);

SnapshotHeader make_snapshot_header(const SnapshotRecord& record);

// A whole text holding one JSON array of snapshot records.
inline core::JsonResult<std::vector<SnapshotRecord>> read_snapshot_records_text(std::string_view text) {
  return read_records_text<SnapshotKind>(text);
}

// The export document: a pretty-printed JSON array of the records.
inline std::string snapshot_export_document(const std::vector<const SnapshotRecord*>& records) {
  return export_document<SnapshotKind>(records);
}

inline LoadedList<SnapshotRecord> load_snapshots(const RuntimeStore& store, const std::string& conn_id) {
  return load_records<SnapshotKind>(store, conn_id);
}

// The first snapshot with the id, or "snapshot {id} not found".
std::expected<SnapshotRecord, std::string> find_snapshot(const RuntimeStore& store, const std::string& conn_id,
                                                         std::string_view id);
// The same, as its stored element.
std::expected<StoredElement, std::string> find_stored_snapshot(const RuntimeStore& store, const std::string& conn_id,
                                                               std::string_view id);

// Puts the record at the front of the stored list.
inline std::expected<void, std::string> add_snapshot(RuntimeStore& store, const std::string& conn_id,
                                                     SnapshotRecord record) {
  return add_record_front<SnapshotKind>(store, conn_id, std::move(record));
}

inline std::expected<std::uint64_t, std::string> merge_imported_snapshots(RuntimeStore& store,
                                                                          const std::string& conn_id,
                                                                          std::vector<SnapshotRecord> imported) {
  return merge_imported_records<SnapshotKind>(store, conn_id, std::move(imported));
}

// For each value of A whose key B holds (B's last entry of the key) with a
// different value: one row, in A's order. 1 and 1.0 differ.
std::vector<DiffRow> diff_snapshots(const SnapshotRecord& a, const SnapshotRecord& b);
// The same on two stored snapshots, read in place.
std::vector<DiffRow> diff_stored_snapshots(const core::JsonValue& a, const core::JsonValue& b);

// The wall clock in ms since the Unix epoch, 0 before it.
std::int64_t wall_clock_ms();

}  // namespace korvidane::host
