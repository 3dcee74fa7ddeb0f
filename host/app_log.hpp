#pragma once
// The App Log: the host's own log source, a ring of at most 50,000 entries kept in
// AppState.app_log. The log analysis module extends LogStore with file sources.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace korvidane::host {

enum class LogEntryType : std::uint8_t { System, IoRead, IoWrite };

struct LogEntry {
  std::uint64_t id = 0;
  std::uint32_t sourceId = 0;
  std::string rawText;
  LogEntryType entryType = LogEntryType::System;
  std::optional<std::string> variable;
  std::optional<std::string> beforeValue;
  std::optional<std::string> afterValue;
  std::int64_t timestampMs = 0;

  // "HH:MM:SS.mmm <message>" (UTC time of day), type System.
  static LogEntry app_message(std::string_view message, std::int64_t time_ms);
};

// "HH:MM:SS.mmm" of the UTC time of day; negative times wrap into the day.
std::string format_time_of_day(std::int64_t time_ms);

class AppLog {
public:
  static constexpr std::size_t kLimit = 50'000;
  static constexpr std::uint32_t kSourceId = 1;

  // Gives the entry the next id and the App Log's source id; drops the oldest
  // entry when the ring is full.
  void push(LogEntry entry);

  const std::deque<LogEntry>& entries() const noexcept { return entries_; }

private:
  std::deque<LogEntry> entries_;
  std::uint64_t next_id_ = 1;
};

struct LogStore {
  AppLog app_log;
};

}  // namespace korvidane::host
