#pragma once
// Reading log files: the reading is chosen by the file name alone, then the whole
// text is read that one way.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "log/date_util.hpp"
#include "log/log_source.hpp"

namespace korvidane::log {

// Files above this size are refused instead of being read into memory.
inline constexpr std::uint64_t kMaxLogFileBytes = 2ULL << 30;

enum class LogReading { TrendXml, DriverTraffic, TimestampBlocks, ModuleStateChanges, ModuleProperties };

LogReading reading_for_name(std::string_view name);

// Reads a regular file whole (refusing other kinds of files and files above the cap),
// up to the size it had when the load began, and parses it. Errors read
// "cannot read <path>: <reason>". A stop asked for through `stop` ends the load
// between its steps (and between the stretches of a driver-traffic file), with the
// reason kLoadStopped.
std::expected<LogSource, std::string> load_log_file(const std::string& path, std::uint32_t source_id,
                                                    std::stop_token stop = {});

// Reads a whole regular file of at most `max_bytes` bytes; the error is the reason alone.
std::expected<std::string, std::string> read_regular_file(const std::string& path, std::uint64_t max_bytes);

// The entries of a text as the name's reading gives them; none when it cannot be read.
std::vector<LogEntry> parse_log_text(std::string_view name, std::string_view text, std::uint32_t source_id);

struct ChangeText {
  std::string_view name;
  std::string_view before;
  std::string_view after;
};

// "name: before -> after" (views into the text).
std::optional<ChangeText> parse_change_text(std::string_view text);

// The readings; each appends to the sink.
void read_driver_traffic(EntrySink& sink, std::string_view text, Date base);
void read_timestamp_blocks(EntrySink& sink, std::string_view text);
// The text is changed in place; text[size] must be a NUL. A malformed document adds
// no entry and fails with where it broke.
std::expected<void, std::string> read_trend_xml(EntrySink& sink, char* text, std::size_t size);

}  // namespace korvidane::log
