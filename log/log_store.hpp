#pragma once
// The log store: the App Log ring and the loaded sources, with paged queries,
// value lookup at a time, marks and ignored variables. Nothing of it is saved.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "log/app_log.hpp"
#include "log/log_entry.hpp"
#include "log/log_source.hpp"

namespace korvidane::log {

struct LogQuery {
  std::optional<std::int64_t> fromMs;
  std::optional<std::int64_t> toMs;
  std::optional<std::string> variable;
  std::optional<std::string> textContains;
  std::optional<std::vector<LogEntryType>> types;
  bool marksOnly = false;
  bool showIgnored = false;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

// Reads a query object; unknown keys are ignored, null counts as absent.
core::JsonResult<LogQuery> read_log_query(const core::JsonValue& value, const core::ReadContext& context = {});

struct SourceInfo {
  std::uint32_t id = 0;
  std::string label;
  std::string kind;  // "app" or "file"
  std::size_t entryCount = 0;
};

nlohmann::ordered_json to_json(const SourceInfo& info);

using IgnoredSet = std::set<std::string, std::less<>>;

// One source as it stood at one moment, taken under the store's lock and read after
// the lock is let go, so that a long selection never holds up the live session's App
// Log pushes. A loaded file's entries and texts never change once it is in the store
// (LogSource): the view shares them, and the source stays alive while the view lasts
// even when it is removed meanwhile. What can change is copied: the file's list of
// marks (replaced whole when a mark is set), the source's ignored variables, and the
// App Log, a ring that moves on as the session pushes (at most its limit of entries).
struct SourceView {
  std::uint32_t id = 0;
  std::shared_ptr<const AppLog> app;      // the App Log's copy; null for a file source
  std::shared_ptr<const LogSource> file;  // null for the App Log and for an unknown id
  std::shared_ptr<const LogMarks> marks;  // the file's marks
  IgnoredSet ignored;

  // The file's entry at a position, with its mark.
  LogEntryView view(std::size_t position) const { return file->view(position, *marks); }
};

// What LogStore::query gives, from a view: no lock is needed.
std::vector<LogEntry> query(const SourceView& view, const LogQuery& query);
// What LogStore::query_positions gives, from a view.
std::vector<std::uint32_t> query_positions(const SourceView& view, const LogQuery& query);

class LogStore {
 public:
  explicit LogStore(std::size_t app_log_limit = AppLog::kLimit) : app_log(app_log_limit) {}

  AppLog app_log;

  void add_source(LogSource source);
  void remove_source(std::uint32_t id);
  const LogSource* find_source(std::uint32_t id) const;
  // The source, kept alive for a reader that goes through it over several holds
  // of the store's lock (it may be removed meanwhile); none for an unknown id.
  std::shared_ptr<const LogSource> share_source(std::uint32_t id) const;

  // Matching entries newest first (the source read from its end), paged, then ignored
  // variables dropped from the page.
  std::vector<LogEntry> query(std::uint32_t source_id, const LogQuery& query) const;
  // The same page of a file source as positions of its entries (none for the App Log).
  std::vector<std::uint32_t> query_positions(std::uint32_t source_id, const LogQuery& query) const;

  // The source as it is now, to be read without the lock (SourceView). The App Log is
  // copied only when `source_id` names it.
  SourceView view_of(std::uint32_t source_id) const;

  // The latest value of the variable at or before t, by time; entries with the same
  // time count in list order. The source itself is never reordered.
  std::optional<std::string> value_at_time(std::uint32_t source_id, std::string_view variable, std::int64_t t) const;

  void set_mark(std::uint32_t source_id, std::uint64_t entry_id, LogMark mark);
  std::vector<std::string> variable_names(std::uint32_t source_id) const;
  void set_ignored(std::uint32_t source_id, const std::string& variable, bool ignored);
  std::vector<std::string> ignored_variables(std::uint32_t source_id) const;
  // The ignored variables of a source, as a set.
  IgnoredSet ignored_set(std::uint32_t source_id) const;
  std::vector<SourceInfo> source_infos() const;

  // The source as text, in its own order, without ignored variables; marked lines end
  // in " [INFO]", " [WARN]" or " [ERR]". LogExport makes it a piece at a time.
  std::string export_text(std::uint32_t source_id) const;

 private:
  // Shared with views and exports in progress; marks change only under the store's lock.
  std::vector<std::shared_ptr<LogSource>> sources_;
  std::map<std::uint32_t, IgnoredSet> ignored_;
};

}  // namespace korvidane::log
