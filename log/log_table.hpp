#pragma once
// The log table: the changes of several (source, variable) columns side by side on
// one time axis, one row per moment at which any column changed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "log/log_store.hpp"

namespace korvidane::log {

struct TableRequest {
  std::uint32_t sourceId = 0;
  std::optional<std::string> variable;  // none: every valued entry of the source
  std::string header;
};

struct LogTableCell {
  std::optional<std::string> before;
  std::optional<std::string> after;
  LogEntryType entryType = LogEntryType::Event;
};

struct LogTableRow {
  std::int64_t timestampMs = 0;
  std::vector<std::optional<LogTableCell>> cells;
};

struct LogTable {
  std::vector<std::string> headers;
  std::vector<LogTableRow> rows;
};

core::JsonResult<TableRequest> read_table_request(const core::JsonValue& value, const core::ReadContext& context = {});

// The sources that the requests read, one view of each (LogStore::view_of), taken
// together under the store's lock; the table is then built from them without it.
using SourceViews = std::map<std::uint32_t, SourceView>;
SourceViews views_for(const LogStore& store, const std::vector<TableRequest>& requests);

// Keeps the latest `limit` rows when a limit is given.
LogTable build_log_table(const SourceViews& views, const std::vector<TableRequest>& requests,
                         std::optional<std::uint64_t> limit);
// The same from the store as it is (under its lock).
LogTable build_log_table(const LogStore& store, const std::vector<TableRequest>& requests,
                         std::optional<std::uint64_t> limit);

nlohmann::ordered_json to_json(const LogTable& table);
// One row as to_json(table) lists it.
nlohmann::ordered_json to_json(const LogTableRow& row);

}  // namespace korvidane::log
