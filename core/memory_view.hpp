#pragma once
// What a polling session shows of its memory: the block plan with the outcome
// of each block's last read, and the areas with the bytes last read and the
// variables that lie in them. Written as JSON with keys in declaration order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"

namespace korvidane::core {

// A read-only list that its copies share until one of them is changed
// (edit() then gives that copy a list of its own). A session builds the
// per-variable parts of its views once and hands the same list out every
// cycle instead of copying thousands of names.
template <class T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  SharedList() = default;
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  SharedList(std::vector<T> items)  // NOLINT(google-explicit-constructor): a list is a list
      : items_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))) {}

  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return (*items_)[i]; }
  const T& front() const { return items_->front(); }
  const T& back() const { return items_->back(); }

  // The list to change, no longer shared with any copy.
  std::vector<T>& edit() {
    if (!items_)
      items_ = std::make_shared<std::vector<T>>();
    else if (items_.use_count() > 1)
      items_ = std::make_shared<std::vector<T>>(*items_);
    return *items_;
  }
  void push_back(T item) { edit().push_back(std::move(item)); }
  void reserve(std::size_t n) { edit().reserve(n); }

  bool operator==(const SharedList& other) const {
    return items_ == other.items_ || std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  const std::vector<T>& items() const {
    static const std::vector<T> none;
    return items_ ? *items_ : none;
  }
  std::shared_ptr<std::vector<T>> items_;
};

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
  SharedList<PollBlockVarMeta> vars;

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
  SharedList<MemVarSpan> vars;      // ascending by offset, then bit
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
