/*
 * Loads stored log files into one time-sorted change list per variable name and answers each read
 * with the last change at or before a movable cursor. HistorySession::open() builds everything:
 * the sources, the lists, the time bounds and the variables to announce. The lists hold views into
 * the text of sources_, so the sources must live as long as the lists. After that values() only
 * searches, and apply_writes() moves the cursor within the bounds. The text helpers at the top
 * decide both the announced type and the value a read returns, so the two must accept the same
 * texts.
 */
#include "io/history/session.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/stderr_line.hpp"
#include "core/write_batch.hpp"
#include "log/date_util.hpp"
#include "log/file_parser.hpp"
#include "log/text_util.hpp"

namespace korvidane::io::history {

namespace asio = boost::asio;
using core::IoError;
using core::JsonValue;

namespace {

// The match is on exact spelling: "on" and "tRUE" stay plain text, and "1" and "0" are left to the
// number checks.
constexpr std::string_view kTrueTexts[] = {"True", "true", "TRUE", "On", "ON"};
constexpr std::string_view kFalseTexts[] = {"False", "false", "FALSE", "Off", "OFF"};

std::optional<bool> bool_text(std::string_view t) {
  if (std::find(std::begin(kTrueTexts), std::end(kTrueTexts), t) != std::end(kTrueTexts)) return true;
  if (std::find(std::begin(kFalseTexts), std::end(kFalseTexts), t) != std::end(kFalseTexts)) return false;
  return std::nullopt;
}

// from_chars takes a minus sign but no plus, so one leading plus is removed first. The whole text
// must be used up: "12a" and "2.5" give none, and so does a number beyond 64 bits.
std::optional<std::int64_t> int_text(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// from_chars also reads "inf" and "nan"; the isfinite check turns them away, so they stay text.
// Exponents such as "1e3" are accepted.
std::optional<double> number_text(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

core::Variable variable(std::string name, std::string type, std::uint32_t bits, bool write, std::string comment) {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.size_in_bits = bits;
  v.write = write;
  v.comment = std::move(comment);
  return v;
}

}  // namespace

// Both guesses start as true and one text that does not fit clears a guess for good. Blank texts
// have no say. {"1", "2.5"} gives DEC, while {"True", "1"} clears both and gives UTF-8.
std::string_view scan_type(const std::vector<std::string_view>& values) {
  bool all_bool = true;
  bool all_number = true;
  bool any = false;
  for (auto raw : values) {
    const auto t = log::trim(raw);
    if (t.empty()) continue;
    any = true;
    if (all_bool && !bool_text(t)) all_bool = false;
    if (all_number && !number_text(t)) all_number = false;
    if (!all_bool && !all_number) break;
  }
  // With no text seen both guesses are still true, so without this line a name that has no values
  // would become a Bool.
  if (!any) return "UTF-8";
  if (all_bool) return "Bool";
  if (all_number) return "DEC";
  return "UTF-8";
}

// The order matters: integers are tried before doubles so that whole numbers keep all their 64
// bits. "99999999999999999999" is too large for that and becomes the double 1e20.
JsonValue value_of(std::string_view text) {
  const auto t = log::trim(text);
  if (auto b = bool_text(t)) return *b;
  if (auto i = int_text(t)) return *i;
  if (auto d = number_text(t)) return *d;
  return std::string(t);
}

std::optional<std::int64_t> cursor_of(const JsonValue& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // A string is first taken as a count of milliseconds and only then as a written timestamp; if
  // neither fits, the result is none.
  if (value.is_string()) {
    const auto t = log::trim(value.get_ref<const std::string&>());
    if (auto i = int_text(t)) return i;
    return log::parse_iso_timestamp_ms(t);
  }
  // This test must come before the signed one, which is also true for unsigned numbers; there a
  // value above kMax would wrap to a negative time.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return 0;
    // As a double this constant is 2^63, the first value that no longer fits. Both limits are
    // checked before the cast, because casting a double that is out of range is undefined.
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<HistorySession>, IoError> HistorySession::open(const JsonValue& settings,
                                                                             std::stop_token stop) {
  const auto stopped = [] { return std::unexpected(IoError::other(std::string(kLoadStopped))); };
  std::vector<std::string> paths;
  if (settings.is_object()) {
    if (auto it = settings.find("files"); it != settings.end() && it->is_array()) {
      for (const auto& f : *it) {
        // Entries that are not strings are skipped, so a list such as [1, true] ends as an empty
        // one and gives the configuration error below.
        if (f.is_string()) paths.push_back(f.get<std::string>());
      }
    }
  }
  if (paths.empty()) return std::unexpected(IoError::configuration("History: no log files selected (settings.files is empty)"));

  auto session = std::unique_ptr<HistorySession>(new HistorySession());
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (stop.stop_requested()) return stopped();
    // The number passed follows the place in settings.files, starting at 2, so a file that fails
    // leaves a gap and does not shift the later ones.
    auto source = log::load_log_file(paths[i], static_cast<std::uint32_t>(i + 2), stop);
    // Checked again before the result is looked at, so that a load ended by the stop is reported
    // as the stop and not as a failed file.
    if (stop.stop_requested()) return stopped();
    if (!source) {
      failures.push_back(source.error());
      continue;
    }
    session->sources_.push_back(std::move(*source));
  }
  if (session->sources_.empty())
    return std::unexpected(
        IoError::other("History: could not load any log file: " + fmt::format("{}", fmt::join(failures, "; "))));
  // The files that failed while others loaded are still worth a line each.
  for (const auto& f : failures) core::stderr_line("[history] skipped a log file: ", f);

  // One change list per name, filled in file and entry order and then sorted stably
  // by time, so that a read finds a name's value by binary search.
  std::map<std::string_view, std::vector<Change>> by_name;
  bool any = false;
  // Without a single entry both bounds, and with them the cursor, stay 0.
  std::int64_t lo = 0, hi = 0;
  std::size_t seen = 0;
  for (const auto& source : session->sources_) {
    for (const auto& e : source.stored()) {
      if (++seen % 65536 == 0 && stop.stop_requested()) return stopped();
      // The first entry sets both bounds; otherwise the starting 0 would win every min() and tmin
      // would be 0.
      if (!any) {
        lo = hi = e.timestampMs;
        any = true;
      }
      lo = std::min(lo, e.timestampMs);
      hi = std::max(hi, e.timestampMs);
      if (!e.variable.present()) continue;
      // The list is made even when the entry has no value after the change. Such a name is still
      // announced, as UTF-8 if no other entry gives it a value, and then reads as null.
      auto& list = by_name[source.text(e.variable)];
      if (e.afterValue.present()) list.push_back({e.timestampMs, source.text(e.afterValue)});
    }
  }
  std::vector<core::Variable> discovered;
  for (auto& [name, changes] : by_name) {
    if (stop.stop_requested()) return stopped();
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.timestampMs < b.timestampMs; });
    std::vector<std::string_view> texts;
    texts.reserve(changes.size());
    for (const auto& c : changes) texts.push_back(c.value);
    const auto type = scan_type(texts);
    discovered.push_back(variable(std::string(name), std::string(type), type == "Bool" ? 1 : 0, false, ""));
    session->names_.push_back({std::make_shared<const std::string>(name), std::move(changes)});
  }
  discovered.push_back(variable("__time__", "DEC", 64, true, "Replay timestamp (ms)"));
  discovered.push_back(variable("__tmin__", "DEC", 64, false, ""));
  discovered.push_back(variable("__tmax__", "DEC", 64, false, ""));
  session->discovered_ = std::move(discovered);
  session->tmin_ = lo;
  session->tmax_ = hi;
  // The cursor starts at the end, so the first read shows the last logged values.
  session->cursor_ = hi;
  session->time_name_ = std::make_shared<const std::string>("__time__");
  session->tmin_name_ = std::make_shared<const std::string>("__tmin__");
  session->tmax_name_ = std::make_shared<const std::string>("__tmax__");
  return session;
}

std::vector<core::PollValue> HistorySession::values() const {
  std::vector<core::PollValue> out;
  out.reserve(names_.size() + 3);
  for (const auto& n : names_) {
    // Finds the first change later than the cursor; the one before it is in force. With changes at
    // 1000, 3000 and 5000 and the cursor at 3000, the search stops at 5000 and the value of 3000
    // is returned. If the search stops at the first change, nothing was logged yet and the value
    // is null.
    auto after = std::upper_bound(n.changes.begin(), n.changes.end(), cursor_,
                                  [](std::int64_t t, const Change& c) { return t < c.timestampMs; });
    out.push_back(
        core::PollValue::good(n.name, after == n.changes.begin() ? JsonValue() : value_of(std::prev(after)->value)));
  }
  out.push_back(core::PollValue::good(time_name_, cursor_));
  out.push_back(core::PollValue::good(tmin_name_, tmin_));
  out.push_back(core::PollValue::good(tmax_name_, tmax_));
  return out;
}

asio::awaitable<std::vector<core::PollValue>> HistorySession::poll() {
  auto out = values();
  stats_.advance_read(0, true);
  co_return out;
}

// Items are taken in order and a refused one does not hold back the rest. refused_ lasts for the
// whole session: a name is reported as an error only the first time, and a batch whose refused
// names were all reported before returns success.
std::expected<void, IoError> HistorySession::apply_writes(const std::vector<core::WriteItem>& items) {
  std::string refused;
  core::WriteBatchParts parts;  // the cursor moves; every other write fails alone
  for (const auto& item : items) {
    if (item.name != "__time__") {
      if (refused_.insert(item.name).second) refused += (refused.empty() ? "" : ", ") + item.name;
      parts.failed(item.name, fmt::format("History does not accept writes ({})", item.name));
      continue;
    }
    // A value that gives no time leaves the cursor where it is and still counts as written. clamp
    // needs tmin_ <= tmax_, which open() ensures.
    if (auto t = cursor_of(item.value)) cursor_ = std::clamp(*t, tmin_, tmax_);
    parts.written(item.name);
  }
  stats_.advance_write(0, true);
  if (!refused.empty())
    return std::unexpected(
        IoError::other(fmt::format("History does not accept writes ({})", refused)).with_write_parts(parts.take()));
  return {};
}

asio::awaitable<std::expected<void, IoError>> HistorySession::write_pending(std::vector<core::WriteItem> items) {
  co_return apply_writes(items);
}

std::optional<std::vector<core::Variable>> HistorySession::take_discovered_variables() {
  auto out = std::move(discovered_);
  // Moving from an optional leaves it holding an emptied vector, so the reset is what makes a
  // second call return none.
  discovered_.reset();
  return out;
}

}  // namespace korvidane::io::history
