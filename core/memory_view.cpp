/*
 * Turns a polling session's view structs into ordered JSON. An area or a request block writes its
 * plain fields itself and passes its lists to one template, which picks the overload for the
 * element type. Read outcomes that may be absent are merged here as well.
 */
#include "core/memory_view.hpp"

#include "core/json.hpp"

namespace korvidane::core {
namespace {

// An absent flag becomes null, which keeps a block not read yet apart from one whose read failed
// (false).
OrderedJson optional_flag(const std::optional<bool>& flag) { return flag ? OrderedJson(*flag) : OrderedJson(nullptr); }

template <class List>
OrderedJson list(const List& items) {
  // Starts as an array so that an empty list is written as [] and not as null.
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_ordered_json(item));
  return out;
}

}  // namespace

std::optional<bool> combine_ok(std::optional<bool> a, std::optional<bool> b) {
  // A missing side has no say, so folding from none over true, none, false gives false.
  if (!a) return b;
  if (!b) return a;
  return *a && *b;
}

OrderedJson to_ordered_json(const PollBlockVarMeta& meta) {
  OrderedJson j = OrderedJson::object();
  j["name"] = meta.name;
  j["relOffset"] = meta.rel_offset;
  j["bit"] = meta.bit;
  return j;
}

OrderedJson to_ordered_json(const PollRequestBlock& block) {
  OrderedJson j = OrderedJson::object();
  j["key"] = block.key;
  j["offset"] = block.offset;
  j["length"] = block.length;
  j["ok"] = optional_flag(block.ok);
  j["error"] = block.error;
  j["vars"] = list(block.vars);
  return j;
}

OrderedJson to_ordered_json(const MemoryBlock& block) {
  OrderedJson j = OrderedJson::object();
  j["offset"] = block.offset;
  OrderedJson bytes = OrderedJson::array();
  for (std::uint8_t b : block.bytes) bytes.push_back(b);
  j["bytes"] = std::move(bytes);
  return j;
}

OrderedJson to_ordered_json(const MemVarSpan& span) {
  OrderedJson j = OrderedJson::object();
  j["name"] = span.name;
  j["offset"] = span.offset;
  j["bit"] = span.bit;
  j["sizeInBits"] = span.size_in_bits;
  return j;
}

OrderedJson to_ordered_json(const MemoryArea& area) {
  OrderedJson j = OrderedJson::object();
  j["key"] = area.key;
  j["blocks"] = list(area.blocks);
  j["vars"] = list(area.vars);
  j["ok"] = optional_flag(area.ok);
  return j;
}

}  // namespace korvidane::core
