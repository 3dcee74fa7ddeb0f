#include "host/app_log.hpp"

#include <fmt/format.h>

namespace korvidane::host {

std::string format_time_of_day(std::int64_t time_ms) {
  constexpr std::int64_t kDay = 86'400'000;
  std::int64_t t = time_ms % kDay;
  if (t < 0) t += kDay;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", t / 3'600'000, t / 60'000 % 60, t / 1000 % 60, t % 1000);
}

LogEntry LogEntry::app_message(std::string_view message, std::int64_t time_ms) {
  LogEntry e;
  e.rawText = fmt::format("{} {}", format_time_of_day(time_ms), message);
  e.entryType = LogEntryType::System;
  e.timestampMs = time_ms;
  e.sourceId = AppLog::kSourceId;
  return e;
}

void AppLog::push(LogEntry entry) {
  entry.id = next_id_++;
  entry.sourceId = kSourceId;
  if (entries_.size() >= kLimit) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

}  // namespace korvidane::host
