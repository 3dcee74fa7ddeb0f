/*
 * Turns log entries into a grid with one column per request and one row per timestamp. views_for()
 * takes a view of each source, query() or query_positions() lists a column's entries newest first,
 * and a map keyed by time merges the columns and sorts the rows oldest first. The overload that
 * takes a store just makes the views and passes them on, so both give the same table for the same
 * state.
 */
#include "log/log_table.hpp"

#include <map>

namespace korvidane::log {

core::JsonResult<TableRequest> read_table_request(const core::JsonValue& value, const core::ReadContext& context) {
  if (!value.is_object()) return std::unexpected(core::invalid_type(value, "struct TableRequest"));
  // Only the three known keys are refused when repeated.
  for (const auto& key : context.duplicates_of(value))
    if (key == "sourceId" || key == "variable" || key == "header") return std::unexpected(core::duplicate_field(key));
  TableRequest r;
  auto id = value.find("sourceId");
  if (id == value.end()) return std::unexpected(core::missing_field("sourceId"));
  auto source = core::read_u32(*id);
  if (!source) return std::unexpected(source.error());
  r.sourceId = *source;
  // Null means "no variable" here, while sourceId and header must be present and go to their
  // readers even when null.
  if (auto v = value.find("variable"); v != value.end() && !v->is_null()) {
    auto text = core::read_string(*v);
    if (!text) return std::unexpected(text.error());
    r.variable = std::move(*text);
  }
  auto header = value.find("header");
  if (header == value.end()) return std::unexpected(core::missing_field("header"));
  auto text = core::read_string(*header);
  if (!text) return std::unexpected(text.error());
  r.header = std::move(*text);
  return r;
}

SourceViews views_for(const LogStore& store, const std::vector<TableRequest>& requests) {
  SourceViews views;
  // Columns of the same source share one view, so they show the same moment and the App Log is
  // copied at most once. The check comes first because emplace's argument would build the view
  // even for an id already there.
  for (const auto& r : requests)
    if (!views.contains(r.sourceId)) views.emplace(r.sourceId, store.view_of(r.sourceId));
  return views;
}

LogTable build_log_table(const LogStore& store, const std::vector<TableRequest>& requests,
                         std::optional<std::uint64_t> limit) {
  return build_log_table(views_for(store, requests), requests, limit);
}

LogTable build_log_table(const SourceViews& views, const std::vector<TableRequest>& requests,
                         std::optional<std::uint64_t> limit) {
  LogTable table;
  for (const auto& r : requests) table.headers.push_back(r.header);
  std::map<std::int64_t, std::vector<std::optional<LogTableCell>>> rows;
  for (std::size_t k = 0; k < requests.size(); ++k) {
    LogQuery q;
    q.variable = requests[k].variable;
    // A column asked for by name is shown even if its variable is ignored in the log.
    q.showIgnored = true;
    // Newest first: of several entries of one column at the same time, the latest in
    // the source's order takes the cell.
    auto take = [&](const LogEntryView& e) {
      if (!e.beforeValue && !e.afterValue) return;
      // A new row gets a slot for every column at once, so cells always match the headers by
      // index, and columns without a change at that time stay empty.
      auto [it, fresh] = rows.try_emplace(e.timestampMs);
      if (fresh) it->second.resize(requests.size());
      auto& slot = it->second[k];
      // A filled slot is kept: of two entries at time 500 in positions 3 and 8, position 8 arrives
      // first and stays.
      if (slot) return;
      auto text = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
      slot = LogTableCell{text(e.beforeValue), text(e.afterValue), e.entryType};
    };
    auto view = views.find(requests[k].sourceId);
    // The column keeps its header but has no cells when its source has no view.
    if (view == views.end()) continue;
    if (view->second.file) {
      // A file source's entries are seen in place, not copied: a column of every
      // entry of a large log would otherwise copy the whole log first.
      for (std::uint32_t i : query_positions(view->second, q)) take(view->second.view(i));
    } else {
      for (const auto& e : query(view->second, q)) take(LogEntryView::of(e));
    }
  }
  std::size_t skip = 0;
  // Rows run oldest first, so the surplus is dropped from the front: 5 rows with limit 2 skip 3,
  // and limit 0 skips them all.
  if (limit && *limit < rows.size()) skip = rows.size() - static_cast<std::size_t>(*limit);
  for (auto& [t, cells] : rows) {
    if (skip > 0) {
      --skip;
      continue;
    }
    table.rows.push_back(LogTableRow{t, std::move(cells)});
  }
  return table;
}

nlohmann::ordered_json to_json(const LogTable& table) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["headers"] = table.headers;
  auto rows = nlohmann::ordered_json::array();
  for (const auto& row : table.rows) rows.push_back(to_json(row));
  j["rows"] = std::move(rows);
  return j;
}

nlohmann::ordered_json to_json(const LogTableRow& row) {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["timestampMs"] = row.timestampMs;
  auto cells = nlohmann::ordered_json::array();
  for (const auto& c : row.cells) {
    // An empty cell is written as null rather than left out, which keeps the later cells under
    // their own headers.
    if (!c) {
      cells.push_back(nullptr);
      continue;
    }
    nlohmann::ordered_json cell = nlohmann::ordered_json::object();
    cell["before"] = optional_json(c->before);
    cell["after"] = optional_json(c->after);
    cell["entryType"] = entry_type_name(c->entryType);
    cells.push_back(std::move(cell));
  }
  r["cells"] = std::move(cells);
  return r;
}

}  // namespace korvidane::log
