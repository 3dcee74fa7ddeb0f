/*
 * Answers log queries over one live log held by value and loaded sources held by shared pointer.
 * Both go through page(), which walks positions from last to first and asks a keep test, so order,
 * skipping and limiting live in one place. The LogStore methods pick the source and its ignored
 * set, then call the same two helpers that the free functions call on a SourceView. No lock is
 * taken here: callers hold the store's lock around LogStore calls and may let it go once view_of()
 * has returned.
 */
#include "log/log_store.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "log/log_export.hpp"
#include "log/text_util.hpp"

namespace korvidane::log {

namespace {

using core::JsonError;
using core::JsonResult;
using core::JsonValue;

// Reads `key` of `object` with `read` when present and not null.
template <class T, class F>
JsonResult<std::optional<T>> optional_field(const JsonValue& object, const char* key, F&& read) {
  // Three outcomes are kept apart: an empty optional for an absent or null key, the value when it
  // reads well, and the reader's own error passed on unchanged.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  auto v = read(*it);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

}  // namespace

// Fields are read in a fixed order and the first error ends the reading, so an object with several
// bad fields reports just the earliest one in this order.
JsonResult<LogQuery> read_log_query(const JsonValue& value, const core::ReadContext& context) {
  if (!value.is_object()) return std::unexpected(core::invalid_type(value, "struct LogQuery"));
  // A repeated key is an error only when it is one of the known names; a repeated unknown key is
  // passed over like any other unknown key.
  for (const auto& key : context.duplicates_of(value)) {
    for (const char* known :
         {"fromMs", "toMs", "variable", "textContains", "types", "marksOnly", "showIgnored", "limit", "offset"})
      if (key == known) return std::unexpected(core::duplicate_field(key));
  }
  LogQuery q;
  auto from = optional_field<std::int64_t>(value, "fromMs", core::read_i64);
  if (!from) return std::unexpected(from.error());
  q.fromMs = *from;
  auto to = optional_field<std::int64_t>(value, "toMs", core::read_i64);
  if (!to) return std::unexpected(to.error());
  q.toMs = *to;
  auto variable = optional_field<std::string>(value, "variable", core::read_string);
  if (!variable) return std::unexpected(variable.error());
  q.variable = std::move(*variable);
  auto text = optional_field<std::string>(value, "textContains", core::read_string);
  if (!text) return std::unexpected(text.error());
  q.textContains = std::move(*text);
  auto types = optional_field<std::vector<LogEntryType>>(value, "types", [](const JsonValue& v) {
    return core::read_list<LogEntryType>(v, [](const JsonValue& e) -> JsonResult<LogEntryType> {
      // The index found in the name table is cast straight to the enum, so the table must list the
      // names in the order of the enumerators' values.
      auto i = core::read_enum_name(e, kLogEntryTypeNames, "enum LogEntryType");
      if (!i) return std::unexpected(i.error());
      return static_cast<LogEntryType>(*i);
    });
  });
  if (!types) return std::unexpected(types.error());
  // An absent list and an empty one differ from here on: absent lets every type through, while an
  // empty list matches nothing (wanted_type).
  q.types = std::move(*types);
  auto marks = optional_field<bool>(value, "marksOnly", core::read_bool);
  if (!marks) return std::unexpected(marks.error());
  // A flag has no "unset" state in the query, so absent and null both end as false.
  q.marksOnly = marks->value_or(false);
  auto show = optional_field<bool>(value, "showIgnored", core::read_bool);
  if (!show) return std::unexpected(show.error());
  q.showIgnored = show->value_or(false);
  auto limit = optional_field<std::uint64_t>(value, "limit", core::read_u64);
  if (!limit) return std::unexpected(limit.error());
  q.limit = *limit;
  auto offset = optional_field<std::uint64_t>(value, "offset", core::read_u64);
  if (!offset) return std::unexpected(offset.error());
  q.offset = *offset;
  return q;
}

// An ordered object keeps the keys in the order they are set here.
nlohmann::ordered_json to_json(const SourceInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = info.id;
  j["label"] = info.label;
  j["kind"] = info.kind;
  j["entryCount"] = info.entryCount;
  return j;
}

// The vector holds pointers, so adding or removing other sources never moves a LogSource that a
// reader already points to.
void LogStore::add_source(LogSource source) { sources_.push_back(std::make_shared<LogSource>(std::move(source))); }

// The App Log's id is refused. For other ids just the store's share is dropped: a view or reader
// that still holds the source keeps it alive.
void LogStore::remove_source(std::uint32_t id) {
  if (id == kAppLogSourceId) return;
  std::erase_if(sources_, [&](const std::shared_ptr<LogSource>& s) { return s->id == id; });
}

// The pointer does not own the source and may dangle once the source is removed; a reader that
// outlasts the lock needs share_source() instead.
const LogSource* LogStore::find_source(std::uint32_t id) const {
  for (const auto& s : sources_)
    if (s->id == id) return s.get();
  return nullptr;
}

std::shared_ptr<const LogSource> LogStore::share_source(std::uint32_t id) const {
  for (const auto& s : sources_)
    if (s->id == id) return s;
  return nullptr;
}

namespace {

// Pages the matching entries of one source, newest first. `visit(fn)` calls fn(i) for
// each position from the last to the first until fn gives false; `keep(i)` decides
// whether the entry matches and `copy(i)` makes what the page holds of it.
template <class Visit, class Keep, class Copy>
auto page(const LogQuery& q, Visit&& visit, Keep&& keep, Copy&& copy) {
  // The element type follows from what copy returns: whole entries for the App Log, positions for
  // a loaded source. The call inside decltype is never run.
  std::vector<decltype(copy(std::size_t{}))> out;
  // The limit is tested only after an entry is pushed, so without this early return a limit of 0
  // would still give one entry.
  if (q.limit && *q.limit == 0) return out;
  std::uint64_t to_skip = q.offset.value_or(0);
  // With offset 1, limit 2 and matches at positions 9, 7, 4 and 2, position 9 is skipped, 7 and 4
  // are taken, and the walk stops before 2 is looked at. Only matches use up the offset, and
  // skipped ones are never copied.
  visit([&](std::size_t i) {
    if (!keep(i)) return true;
    if (to_skip > 0) {
      --to_skip;
      return true;
    }
    out.push_back(copy(i));
    return !q.limit || out.size() < *q.limit;
  });
  return out;
}

// Up to this many places of a searched text are listed; past it every entry's text is searched.
constexpr std::size_t kMaxListedHits = 1 << 16;

bool wanted_type(const LogQuery& q, LogEntryType type) {
  return !q.types || std::find(q.types->begin(), q.types->end(), type) != q.types->end();
}

}  // namespace

namespace {

// A lasting empty set, so that a source without ignored variables can be passed by reference
// without copying or inserting one.
const IgnoredSet kNoneIgnored;

// The App Log's matching entries, newest first, paged, then ignored variables dropped.
std::vector<LogEntry> query_app(const AppLog& log, const IgnoredSet& ignored, const LogQuery& q) {
  // Lowered once here, since the same needle is compared with every entry that reaches the text
  // test.
  const std::string needle = q.textContains ? to_lower(*q.textContains) : std::string();
  std::string text;  // an entry's text, written only for a text search
  std::vector<LogEntry> out = page(
      q,
      [&](auto&& fn) {
        // The index is unsigned, so it is tested before it is lowered; an empty log gives no call
        // at all.
        for (std::size_t i = log.size(); i-- > 0;)
          if (!fn(i)) return;
      },
      [&](std::size_t i) {
        const std::int64_t t = log.timestamp_ms(i);
        // Both bounds are inclusive: from 100 to 200 keeps entries at exactly 100 and exactly 200.
        if (q.fromMs && t < *q.fromMs) return false;
        if (q.toMs && t > *q.toMs) return false;
        const std::string* variable = log.variable(i);
        if (q.variable && (variable == nullptr || *variable != *q.variable)) return false;
        if (!wanted_type(q, log.type(i))) return false;
        if (q.marksOnly && log.mark(i) == LogMark::None) return false;
        if (q.textContains) {
          // Writing out the text is left to the end, after the other tests have turned away what
          // they can; the one string is reused between entries.
          log.raw_text(i, text);
          if (!contains_ignoring_case(text, needle) &&
              !contains_ignoring_case(variable != nullptr ? *variable : std::string(), needle))
            return false;
        }
        return true;
      },
      [&](std::size_t i) { return log.entry(i); });
  // Ignored entries have already counted towards offset and limit. With limit 10 and three ignored
  // entries among the ten, seven are returned, so a short page does not mean that the log has
  // ended.
  if (!q.showIgnored && !ignored.empty())
    std::erase_if(out, [&](const LogEntry& e) { return e.variable && ignored.contains(*e.variable); });
  return out;
}

// The same for a loaded source, as positions of its entries.
std::vector<std::uint32_t> query_file(const LogSource& source, const LogMarks& marks, const IgnoredSet& ignored,
                                      const LogQuery& q) {
  // With no marks at all, no entry can pass marksOnly, so the walk is spared.
  if (q.marksOnly && marks.empty()) return {};
  const LogSource* src = &source;
  const std::string needle = q.textContains ? to_lower(*q.textContains) : std::string();
  const auto& st = src->stored();
  // An ASCII source needs no Unicode case mapping, and is searched byte-wise only.
  auto search = src->ascii() ? &contains_ascii_ignoring_case : &contains_ignoring_case;
  // Every text of a source lies in its two buffers. Where the needle is found there
  // only here and there (or nowhere), its places are listed once and an entry matches
  // when one of them lies in its text or its variable: no entry's text is searched.
  std::optional<LogSource::Hits> hits;
  if (q.textContains && src->ascii() && !needle.empty()) {
    // When no list comes back, hits stays unset and the keep test below searches each entry's text
    // instead.
    hits = src->find_hits(needle, kMaxListedHits);
    // Two empty lists mean that the needle occurs nowhere in the source, so the result is empty
    // whatever the other filters say.
    if (hits && hits->read.empty() && hits->composed.empty()) return {};
  }
  std::vector<std::uint32_t> out = page(
      q,
      [&](auto&& fn) {
        for (std::size_t i = st.size(); i-- > 0;)
          if (!fn(i)) return;
      },
      [&](std::size_t i) {
        // The time, type and mark are read without unpacking the whole entry.
        if (q.fromMs || q.toMs) {
          const std::int64_t t = st.time(i);
          if (q.fromMs && t < *q.fromMs) return false;
          if (q.toMs && t > *q.toMs) return false;
        }
        if (!wanted_type(q, st.type(i))) return false;
        if (q.marksOnly && mark_at(marks, i) == LogMark::None) return false;
        // With no filter on variable or text the answer is known already, and the variable need
        // not be read.
        if (!q.variable && !hits && !q.textContains) return true;
        const TextRef variable = st.variable(i);
        if (q.variable && (!variable.present() || src->text(variable) != *q.variable)) return false;
        // The time, type, mark and variable filters have passed by now, so the listed places alone
        // decide.
        if (hits) return hits->within(st.raw(i)) || hits->within(variable);
        if (q.textContains) {
          std::string_view raw = src->text(st.raw(i));
          if (search(raw, needle)) return true;
          // A missing variable counts as empty text, which can hold only an empty needle.
          if (!variable.present()) return needle.empty();
          // Compared by address: if the text covers bytes 100 to 140 and the variable 110 to 118,
          // the failed search above has already covered it. A variable stored elsewhere is
          // searched on its own.
          std::string_view var = src->text(variable);
          // A variable cut from the entry's own text was searched with it.
          if (var.data() >= raw.data() && var.data() + var.size() <= raw.data() + raw.size()) return false;
          return search(var, needle);
        }
        return true;
      },
      [&](std::size_t i) { return static_cast<std::uint32_t>(i); });
  if (!q.showIgnored && !ignored.empty()) {
    // Done after paging, as in query_app, so that both kinds of source count their pages alike.
    std::erase_if(out, [&](std::uint32_t i) {
      const TextRef variable = st.variable(i);
      return variable.present() && ignored.contains(src->text(variable));
    });
  }
  return out;
}

}  // namespace

// A view has at most one of app and file set. With neither, as for an unknown id, the result is
// empty. The marks are read only beside a file, and view_of() sets those two together.
std::vector<LogEntry> query(const SourceView& view, const LogQuery& q) {
  if (view.app) return query_app(*view.app, view.ignored, q);
  std::vector<LogEntry> out;
  if (view.file)
    for (std::uint32_t i : query_file(*view.file, *view.marks, view.ignored, q)) out.push_back(view.view(i).to_entry());
  return out;
}

std::vector<std::uint32_t> query_positions(const SourceView& view, const LogQuery& q) {
  if (!view.file) return {};
  return query_file(*view.file, *view.marks, view.ignored, q);
}

std::vector<LogEntry> LogStore::query(std::uint32_t source_id, const LogQuery& q) const {
  // Looked up with find, since operator[] would insert a set and cannot be used in a const method.
  auto it = ignored_.find(source_id);
  const IgnoredSet& ignored = it != ignored_.end() ? it->second : kNoneIgnored;
  if (source_id == kAppLogSourceId) return query_app(app_log, ignored, q);
  std::vector<LogEntry> out;
  if (const LogSource* src = find_source(source_id)) {
    // One list of marks serves both the filter and the entries built from it, so an entry chosen
    // for its mark also shows that mark.
    const auto marks = src->marks();
    for (std::uint32_t i : query_file(*src, *marks, ignored, q)) out.push_back(src->entry(i, *marks));
  }
  return out;
}

std::vector<std::uint32_t> LogStore::query_positions(std::uint32_t source_id, const LogQuery& q) const {
  const LogSource* src = find_source(source_id);
  if (src == nullptr) return {};
  auto it = ignored_.find(source_id);
  return query_file(*src, *src->marks(), it != ignored_.end() ? it->second : kNoneIgnored, q);
}

SourceView LogStore::view_of(std::uint32_t source_id) const {
  SourceView view;
  view.id = source_id;
  view.ignored = ignored_set(source_id);
  if (source_id == kAppLogSourceId) {
    view.app = std::make_shared<const AppLog>(app_log);
  } else if (auto source = share_source(source_id)) {
    // Must come before the move on the next line, which leaves source null.
    view.marks = source->marks();
    view.file = std::move(source);
  }
  return view;
}

namespace {

// The latest entry (in stable time order) at or before t that gives the variable a value.
// `at(k)` is the k-th entry in time order.
template <class At>
std::optional<std::string> lookup(std::size_t n, At&& at, std::string_view variable, std::int64_t t) {
  // Below lo every time is at most t, and from hi on every time is later. For times 10, 20, 20, 30
  // and t = 20, mid is 2, then 3, and lo ends at 3; the scan back then starts at position 2, the
  // later of the two equal times. This holds only if at() gives entries in time order.
  std::size_t lo = 0, hi = n;  // count of entries with time <= t
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (at(mid).timestampMs <= t)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (std::size_t k = lo; k-- > 0;) {
    // An entry that names the variable but has no value after it is passed over, so an older value
    // can still be the answer.
    LogEntryView e = at(k);
    if (e.variable && *e.variable == variable && e.afterValue) return std::string(*e.afterValue);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LogStore::value_at_time(std::uint32_t source_id, std::string_view variable,
                                                   std::int64_t t) const {
  if (source_id == kAppLogSourceId) {
    const AppLog& log = app_log;
    std::vector<std::size_t> index(log.size());
    // Positions are sorted rather than entries, which leaves the log itself untouched. One pass
    // first checks whether they are in order already; the sort is stable, so entries with equal
    // times keep their list order.
    std::iota(index.begin(), index.end(), std::size_t{0});
    const bool ordered = std::is_sorted(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
      return log.timestamp_ms(a) < log.timestamp_ms(b);
    });
    if (!ordered)
      std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
        return log.timestamp_ms(a) < log.timestamp_ms(b);
      });
    // The latest entry (in stable time order) at or before t that gives the variable a value.
    auto after_t = std::partition_point(index.begin(), index.end(),
                                        [&](std::size_t k) { return log.timestamp_ms(k) <= t; });
    // The iterator points past the last entry at or before t, so it steps back before each read;
    // if every entry is later than t, the loop does not run.
    for (auto it = after_t; it != index.begin();) {
      const std::size_t k = *--it;
      const std::string* name = log.variable(k);
      if (name == nullptr || *name != variable) continue;
      if (auto value = log.after_value(k)) return value;
    }
    return std::nullopt;
  }
  const LogSource* s = find_source(source_id);
  if (!s) return std::nullopt;
  // An empty index is read as "positions already run in time order"; otherwise index[k] is the
  // position of the k-th entry by time.
  const auto& index = s->time_index();
  if (index.empty())
    return lookup(
        s->size(), [&](std::size_t k) { return s->view(k); }, variable, t);
  return lookup(
      s->size(), [&](std::size_t k) { return s->view(index[k]); }, variable, t);
}

// An unknown source id changes nothing and is not reported.
void LogStore::set_mark(std::uint32_t source_id, std::uint64_t entry_id, LogMark mark) {
  if (source_id == kAppLogSourceId) {
    app_log.set_mark(entry_id, mark);
    return;
  }
  for (auto& s : sources_) {
    if (s->id == source_id) {
      s->set_mark(entry_id, mark);
      return;
    }
  }
}

std::vector<std::string> LogStore::variable_names(std::uint32_t source_id) const {
  if (source_id == kAppLogSourceId) {
    // The set makes the names distinct and sorted; it covers only entries the log holds at
    // present.
    std::set<std::string> names;
    for (std::size_t i = 0; i < app_log.size(); ++i)
      if (const std::string* name = app_log.variable(i)) names.insert(*name);
    return {names.begin(), names.end()};
  }
  if (const LogSource* s = find_source(source_id)) return s->variable_names();
  return {};
}

void LogStore::set_ignored(std::uint32_t source_id, const std::string& variable, bool ignored) {
  // The source id is not checked, and a set is created even when a variable is only taken out. An
  // empty set acts the same as none for the queries.
  auto& set = ignored_[source_id];
  if (ignored)
    set.insert(variable);
  else
    set.erase(variable);
}

std::vector<std::string> LogStore::ignored_variables(std::uint32_t source_id) const {
  auto it = ignored_.find(source_id);
  if (it == ignored_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Returns a copy, which a view can keep while the store's own set changes.
IgnoredSet LogStore::ignored_set(std::uint32_t source_id) const {
  auto it = ignored_.find(source_id);
  if (it == ignored_.end()) return {};
  return it->second;
}

std::vector<SourceInfo> LogStore::source_infos() const {
  std::vector<SourceInfo> out;
  // The App Log comes first, even when empty; the loaded sources follow in the order they were
  // added.
  out.push_back(SourceInfo{kAppLogSourceId, "App Log", "app", app_log.size()});
  for (const auto& s : sources_) out.push_back(SourceInfo{s->id, s->name, "file", s->size()});
  return out;
}

std::string LogStore::export_text(std::uint32_t source_id) const {
  std::string out;
  LogExport exporter(*this, source_id);
  // The body is empty because next() does the work: it is given the same string each time until it
  // returns false.
  while (exporter.next(out, std::numeric_limits<std::size_t>::max())) {
  }
  return out;
}

}  // namespace korvidane::log
