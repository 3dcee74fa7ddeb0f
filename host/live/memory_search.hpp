#pragma once
// Searching the published memory image for a value typed by the user: the
// text is tried as a string, an integer, a float and a boolean, encoded by
// every decoder, and every place where an encoding occurs is a hit.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/memory_view.hpp"

namespace korvidane::host {

struct MemoryHit {
  std::string key;
  std::uint64_t offset = 0;
  std::string decoder;
  std::uint64_t length = 0;

  bool operator==(const MemoryHit&) const = default;
};

core::OrderedJson to_ordered_json(const MemoryHit& hit);  // {"key", "offset", "decoderId", "length"}

std::vector<MemoryHit> search_memory(const std::vector<core::MemoryArea>& areas, std::string_view query);

}  // namespace korvidane::host
