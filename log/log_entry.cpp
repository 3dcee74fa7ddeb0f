/*
 * Turns log entries and their enum values into text and JSON, and hands out ids. Enum names are
 * found by using the enum's number as an array index, and the reverse lookups scan the same
 * arrays. The two atomic counters are the only mutable state, shared by all threads.
 */
#include "log/log_entry.hpp"

#include <array>
#include <atomic>

#include <fmt/format.h>

#include "core/json.hpp"

namespace korvidane::log {

namespace {
// Indexed by LogMark's number, so the order must follow the enum; None (3) falls just past the
// end.
constexpr std::array<std::string_view, 3> kMarkNames{"info", "warning", "error"};

std::atomic<std::uint64_t> g_entry_counter{1};
// Starts at 2 because 1 is kAppLogSourceId.
std::atomic<std::uint32_t> g_source_counter{2};
}  // namespace

// at() throws std::out_of_range for a number outside the enum, whereas mark_name returns an empty
// view.
std::string_view entry_type_name(LogEntryType type) { return kLogEntryTypeNames.at(static_cast<std::size_t>(type)); }

std::optional<LogEntryType> entry_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kLogEntryTypeNames.size(); ++i)
    if (kLogEntryTypeNames[i] == name) return static_cast<LogEntryType>(i);
  return std::nullopt;
}

std::string_view mark_name(LogMark mark) {
  auto i = static_cast<std::size_t>(mark);
  return i < kMarkNames.size() ? kMarkNames[i] : std::string_view{};
}

std::optional<LogMark> mark_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kMarkNames.size(); ++i)
    if (kMarkNames[i] == name) return static_cast<LogMark>(i);
  return std::nullopt;
}

LogEntry LogEntry::app_message(std::int64_t time_ms, std::string_view message) {
  LogEntry e;
  e.timestampMs = time_ms;
  e.rawText = fmt::format("{} {}", format_time_of_day(time_ms), message);
  e.entryType = LogEntryType::System;
  e.sourceId = kAppLogSourceId;
  return e;
}

nlohmann::ordered_json to_json(const LogEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["timestampMs"] = e.timestampMs;
  j["rawText"] = e.rawText;
  j["entryType"] = entry_type_name(e.entryType);
  j["variable"] = optional_json(e.variable);
  j["beforeValue"] = optional_json(e.beforeValue);
  j["afterValue"] = optional_json(e.afterValue);
  // None is tested first, since mark_name would give an empty string instead of null.
  j["mark"] = e.mark == LogMark::None ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(mark_name(e.mark));
  j["sourceId"] = e.sourceId;
  j["sourceLine"] = optional_json(e.sourceLine);
  return j;
}

std::string value_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::string: return value.get<std::string>();
    default: return core::write_compact(value);
  }
}

std::string format_time_of_day(std::int64_t time_ms) {
  constexpr std::int64_t kDay = 86'400'000;
  std::int64_t r = time_ms % kDay;
  // The remainder keeps the sign of time_ms: -1 becomes 86399999, printed as 23:59:59.999.
  if (r < 0) r += kDay;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", r / 3'600'000, (r / 1000 % 3600) / 60, r / 1000 % 60, r % 1000);
}

std::uint64_t next_entry_id() { return g_entry_counter.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t next_entry_ids(std::uint64_t count) {
  // Returns the value before the addition: with the counter at 10 and a count of 3, the caller
  // owns 10 to 12 and the next id is 13.
  return g_entry_counter.fetch_add(count, std::memory_order_relaxed);
}
std::uint32_t next_source_id() { return g_source_counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace korvidane::log
