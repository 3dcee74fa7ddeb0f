#pragma once
// What a polling session shows of its memory: the block plan with the outcome
// of each block's last read, and the areas with the bytes last read and the
// variables that lie in them. Written as JSON with keys in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace korvidane::core {

struct PollBlockVarMeta {
  std::string name;
  std::uint64_t rel_offset = 0;  // the variable's byte offset minus the block's first byte
  std::uint8_t bit = 0;

  bool operator==(const PollBlockVarMeta&) const = default;
};

struct PollRequestBlock {
  std::string key;  // the driver's label of the block's area
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<bool> ok;  // none before the first read
  std::string error;       // the text of the last failed read, else empty
  std::vector<PollBlockVarMeta> vars;

  bool operator==(const PollRequestBlock&) const = default;
};

struct MemoryBlock {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;  // the block's image as last read

  bool operator==(const MemoryBlock&) const = default;
};

struct MemVarSpan {
  std::string name;
  std::uint64_t offset = 0;  // in the area, not relative to a block
  std::uint8_t bit = 0;
  std::uint32_t size_in_bits = 0;

  bool operator==(const MemVarSpan&) const = default;
};

// One area of a session's memory. Its position in the session's list is the
// area index of a raw memory write.
struct MemoryArea {
  std::string key;
  std::vector<MemoryBlock> blocks;  // ascending by offset
  std::vector<MemVarSpan> vars;     // ascending by offset, then bit
  std::optional<bool> ok;

  bool operator==(const MemoryArea&) const = default;
};

// none and none give none; none and x give x; otherwise a and b.
std::optional<bool> combine_ok(std::optional<bool> a, std::optional<bool> b);

OrderedJson to_ordered_json(const PollBlockVarMeta& meta);
OrderedJson to_ordered_json(const PollRequestBlock& block);
OrderedJson to_ordered_json(const MemoryBlock& block);
OrderedJson to_ordered_json(const MemVarSpan& span);
OrderedJson to_ordered_json(const MemoryArea& area);

}  // namespace korvidane::core
