#pragma once
// Times in logs: the wall-clock text of a line is taken as if it were UTC and
// turned into milliseconds since 1970-01-01.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace korvidane::log {

struct Date {
  std::uint32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  bool operator==(const Date&) const = default;
};

struct LineTime {
  std::int64_t timestampMs = 0;
  std::string_view message;  // a view into the line
};

bool is_leap_year(std::uint32_t year);
// Years before 1970 count as 1970.
std::int64_t civil_to_epoch_ms(std::uint32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                               std::uint32_t minute, std::uint32_t second, std::uint32_t millisecond);

// The first "_YYYY_MM_DD" in a name that is followed by at least two more characters.
std::optional<Date> date_from_file_name(std::string_view name);

// A line that starts with "[YYYY-MM-DD[ ]]HH:MM:SS.mmm". `previous` is the running time of the
// file: a time more than 23 hours before it is taken as the next day (once), and it is updated
// by every line that has a time. `line` must already be trimmed.
std::optional<LineTime> parse_line_timestamp(std::string_view line, Date base, std::int64_t& previous);

// "YYYY-MM-DD[ Tt]HH:MM:SS[.,fraction]…"; anything after the seconds or fraction is ignored.
std::optional<std::int64_t> parse_iso_timestamp_ms(std::string_view text);

}  // namespace korvidane::log
