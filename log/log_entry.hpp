#pragma once
// One entry of a log: a line or block of a loaded file, or one event of the App Log.
// Entry ids and source ids come from two process-wide counters, so ids are unique
// across every source for the life of the process.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvidane::log {

enum class LogEntryType : std::uint8_t { IoRead = 0, IoWrite = 1, StateChange = 2, Event = 3, System = 4 };

// Code 3 is "no mark".
enum class LogMark : std::uint8_t { Info = 0, Warning = 1, Error = 2, None = 3 };

std::string_view entry_type_name(LogEntryType type);
std::optional<LogEntryType> entry_type_from_name(std::string_view name);
// "info", "warning", "error"; None has no name.
std::string_view mark_name(LogMark mark);
std::optional<LogMark> mark_from_name(std::string_view name);

struct LogEntry {
  std::uint64_t id = 0;
  std::int64_t timestampMs = 0;
  std::string rawText;
  LogEntryType entryType = LogEntryType::System;
  std::optional<std::string> variable;
  std::optional<std::string> beforeValue;
  std::optional<std::string> afterValue;
  LogMark mark = LogMark::None;
  std::uint32_t sourceId = 0;
  std::optional<std::uint32_t> sourceLine;

  // "HH:MM:SS.mmm <message>" of the time of day, type System, source 1, id 0 until pushed.
  static LogEntry app_message(std::int64_t time_ms, std::string_view message);

  bool operator==(const LogEntry&) const = default;
};

// The ten keys in their fixed order; absent values and "no mark" are null.
nlohmann::ordered_json to_json(const LogEntry& entry);

// The text of a value in an App Log line: null, True/False, numbers as the JSON
// writer prints them, strings without quotes, arrays and objects as compact JSON.
std::string value_text(const nlohmann::json& value);

// "HH:MM:SS.mmm" of the time of day of a millisecond time; negative times wrap into the day.
std::string format_time_of_day(std::int64_t time_ms);

// The next entry id (first 1) and the next file source id (first 2); both atomic.
std::uint64_t next_entry_id();
// The first of `count` consecutive entry ids taken at once, for a reading that knows
// how many entries it makes.
std::uint64_t next_entry_ids(std::uint64_t count);
std::uint32_t next_source_id();

inline constexpr std::uint32_t kAppLogSourceId = 1;

// The entry types' names, in the order of LogEntryType.
inline constexpr std::array<std::string_view, 5> kLogEntryTypeNames{"ioRead", "ioWrite", "stateChange", "event",
                                                                    "system"};

// The value, or null when there is none.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace korvidane::log
