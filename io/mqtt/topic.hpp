#pragma once
// Topic filters: validity and matching against a topic name.

#include <string_view>

namespace korvidane::io::mqtt::topic {

// "#" only as a whole last level, "+" only as a whole level.
bool valid_filter(std::string_view filter);

// A filter's wildcards never match a first level starting with "$"; "a/#" matches "a".
bool matches(std::string_view filter, std::string_view topic);

// True when a topic holds + or #, which only filters may.
bool has_wildcard(std::string_view topic);

}  // namespace korvidane::io::mqtt::topic
