#pragma once
// The History session: stored log files played back as a connection. Every read
// shows each variable's value at the replay cursor; writing __time__ moves it.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "log/log_source.hpp"

namespace korvidane::io::history {

// The type a value scan gives a variable: "Bool", "DEC" or "UTF-8".
std::string_view scan_type(const std::vector<std::string_view>& values);
// The JSON value of a logged value text: bool, integer, number or the trimmed text.
core::JsonValue value_of(std::string_view text);
// The cursor a written value asks for, before clamping; none for a value that says no time.
std::optional<std::int64_t> cursor_of(const core::JsonValue& value);

inline constexpr std::string_view kLoadStopped = "History: the load of the log files was stopped";

class HistorySession final : public core::ProtocolSession {
 public:
  // Loads the files of settings.files; fails when none is named or none loads, and
  // soon after a stop is asked for (the text is then kLoadStopped).
  static std::expected<std::unique_ptr<HistorySession>, core::IoError> open(const core::JsonValue& settings,
                                                                            std::stop_token stop = {});

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  std::optional<std::vector<core::Variable>> take_discovered_variables() override;
  bool is_ok() const override { return true; }
  const core::PollStats& poll_stats() const override { return stats_; }

  // The values at the cursor, in name order, then __time__, __tmin__, __tmax__.
  std::vector<core::PollValue> values() const;
  // Moves the cursor; the error names variables that take no writes, once each.
  std::expected<void, core::IoError> apply_writes(const std::vector<core::WriteItem>& items);

  std::int64_t cursor() const { return cursor_; }
  std::int64_t tmin() const { return tmin_; }
  std::int64_t tmax() const { return tmax_; }

 private:
  struct Change {
    std::int64_t timestampMs;
    std::string_view value;  // the text after the change, inside a loaded source
  };
  struct Name {
    core::SharedName name;
    std::vector<Change> changes;  // in time order; equal times in file and entry order
  };

  std::vector<log::LogSource> sources_;
  std::vector<Name> names_;
  std::optional<std::vector<core::Variable>> discovered_;
  std::int64_t tmin_ = 0;
  std::int64_t tmax_ = 0;
  std::int64_t cursor_ = 0;
  core::SharedName time_name_, tmin_name_, tmax_name_;
  core::PollStats stats_;
  std::set<std::string, std::less<>> refused_;
};

}  // namespace korvidane::io::history
