#pragma once
// The logs of two modules of the plant software: timed lines matched against a
// table of state-change patterns, and blocks of titled messages with extended
// properties.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "log/date_util.hpp"
#include "log/log_source.hpp"

namespace korvidane::log {

struct StateChangeMatch {
  std::optional<std::string_view> item;
  std::optional<std::string_view> before;
  std::optional<std::string_view> after;
};

// The groups of the last pattern (in table order) that matches the message, trimmed;
// views into the message.
StateChangeMatch match_state_change(std::string_view message);

// The number of compiled state-change patterns.
std::size_t state_change_pattern_count();

void read_module_state_changes(EntrySink& sink, std::string_view text, Date base);
void read_module_properties(EntrySink& sink, std::string_view text);

}  // namespace korvidane::log
