#pragma once
// Recordings: timed streams of variable values of one connection, kept newest
// first under the key "replays" of the connection's runtime-store namespace,
// and the buffer that collects one while the live values are recorded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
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

struct ReplayItem {
  std::int64_t tMs = 0;  // any signed time; playback uses only differences
  std::string key;
  core::JsonValue value;
};

struct ReplayRecord {
  std::string id;
  std::string name;
  std::int64_t createdAtMs = 0;
  std::vector<ReplayItem> items;
};

struct ReplayHeader {
  std::string id;
  std::string name;
  std::int64_t createdAtMs = 0;
  std::uint64_t itemCount = 0;
  std::int64_t durationMs = 0;
};

// The open recording: what the values publisher appended since it started.
struct RecordingBuffer {
  // A recording stops growing here (keeping what it has) so that one left
  // open on a busy session cannot eat the memory. A recording made from a log
  // stops there too, and one given whole is refused past it: every recording
  // stored is one the imports and playback take.
  static constexpr std::size_t kItemLimit = 1'000'000;

  std::vector<ReplayItem> items;
  std::int64_t startedAtMs = 0;
  std::size_t limit = kItemLimit;
  bool full = false;  // the limit was reached and reported
};

core::JsonResult<ReplayItem> read_replay_item(const core::JsonValue& v, const core::ReadContext& ctx);
core::JsonResult<ReplayRecord> read_replay_record(const core::JsonValue& v, const core::ReadContext& ctx);

core::OrderedJson to_ordered_json(const ReplayItem& item);
core::OrderedJson to_ordered_json(const ReplayRecord& record);
core::OrderedJson to_ordered_json(const ReplayHeader& header);

// durationMs = last tMs - first tMs, 0 when negative or without items.
ReplayHeader make_replay_header(const ReplayRecord& record);
// The same from a record in its stored form, without reading its items.
ReplayHeader stored_replay_header(const StoredElement& stored);

// The export document: a pretty-printed JSON array of the records.
std::string replay_export_document(const std::vector<const ReplayRecord*>& records);

// The stored form of a record: a generic JSON value, so its object keys are sorted.
core::JsonValue replay_to_stored(ReplayRecord&& record);

// The connection's recordings, newest first, under the key "replays".
const RecordList<ReplayRecord>& stored_replays();

// The writer of a stored recording's answer (its ordered compact form), its
// items read as they are written; none when it cannot be read.
std::optional<AnswerWriter> stored_replay_writer(const ElementPtr& stored);
// The writer of the export document of stored recordings, as a JSON string.
AnswerWriter stored_replays_export_writer(const std::vector<ElementPtr>& stored);

// The items of the first stored recording with the id, as they lie in the
// store (read when wanted), or "recording {id} not found".
std::expected<StoredArrayPtr, std::string> stored_replay_items(const RuntimeStore& store, const std::string& conn_id,
                                                               std::string_view id);

// Puts the record at the front of the stored list (no sort).
std::expected<void, std::string> add_replay(RuntimeStore& store, const std::string& conn_id, ReplayRecord record);

// Items given whole, a JSON array of ReplayItem, in their stored form: read
// from their text as a stream (the bytes of a large array wait in `scratch`,
// the store's folder), or from their value. The reader's reason when one
// cannot be read; refused before any is read past RecordingBuffer::kItemLimit.
std::expected<StoredArrayPtr, std::string> stored_replay_items_of_text(std::string_view text,
                                                                       const std::filesystem::path& scratch);
std::expected<StoredArrayPtr, std::string> stored_replay_items_of_value(const core::JsonValue& items,
                                                                        const std::filesystem::path& scratch);

// Puts a new recording with items already in their stored form at the front
// of the stored list; its header.
std::expected<ReplayHeader, std::string> add_stored_replay(RuntimeStore& store, const std::string& conn_id,
                                                           std::string id, std::string name, std::int64_t created_at_ms,
                                                           StoredArrayPtr items);

// A log entry's after-value as a recorded value: true/false in three
// spellings, a signed 64-bit integer, a finite float, else the trimmed text.
core::JsonValue log_value_to_json(std::string_view text);

}  // namespace korvidane::host
