// What users hand the host as files: a .korvidane.json connection or package,
// and the snapshot and recording export documents. The first byte picks the
// reader; a document that reads must write one that reads again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "host/connection_files.hpp"
#include "host/replay/replay_records.hpp"
#include "host/snapshot/snapshots.hpp"

using namespace korvidane;
using namespace korvidane::host;

namespace {

void connection_file(std::string_view text) {
  auto connection = import_connection_file(text);
  if (!connection) return;
  if (!import_connection_file(connection_user_document(*connection))) std::abort();
  if (!poll_package_from_text(package_document(package_of(*connection)))) std::abort();
}

void snapshot_export(std::string_view text) {
  auto records = read_snapshot_records_text(text);
  if (!records) return;
  std::vector<const SnapshotRecord*> all;
  for (const auto& r : *records) {
    all.push_back(&r);
    (void)make_snapshot_header(r);
    (void)diff_snapshots(r, records->front());
  }
  auto again = read_snapshot_records_text(snapshot_export_document(all));
  if (!again || again->size() != records->size()) std::abort();
}

// An import reads records as a stream where it can: it must store what the
// records read whole store, and fail where they fail.
template <class Record>
void streamed_import(std::string_view text, const RecordList<Record>& list) {
  auto whole = read_records_text(text, list.kind());
  auto streamed = read_stored_records_text(text, list.kind());
  if (whole.has_value() != streamed.has_value()) std::abort();
  if (!whole) {
    if (whole.error().message != streamed.error().message) std::abort();
    return;
  }
  if (whole->size() != streamed->size()) std::abort();
  for (std::size_t i = 0; i < whole->size(); ++i) {
    auto value = whole_value(*(*streamed)[i]);
    if (!value || !core::json_identical(*value, list.kind().to_stored(std::move((*whole)[i])))) std::abort();
  }
}

void recording_export(std::string_view text) {
  auto doc = core::parse_json_document(text);
  if (!doc) return;
  const auto ctx = doc->context();
  auto records =
      core::read_list<ReplayRecord>(doc->value, [&](const core::JsonValue& e) { return read_replay_record(e, ctx); });
  if (!records) return;
  std::vector<const ReplayRecord*> all;
  for (const auto& r : *records) {
    all.push_back(&r);
    (void)make_replay_header(r);
  }
  auto again = core::parse_json_document(replay_export_document(all));
  if (!again) std::abort();
  auto reread = core::read_list<ReplayRecord>(
      again->value, [&](const core::JsonValue& e) { return read_replay_record(e, again->context()); });
  if (!reread || reread->size() != records->size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: connection_file(text); break;
    case 1:
      snapshot_export(text);
      streamed_import(text, stored_snapshots());
      break;
    case 2:
      recording_export(text);
      streamed_import(text, stored_replays());
      break;
    default: (void)log_value_to_json(text); break;
  }
  return 0;
}
