#pragma once
// Request splitter: turns a driver's polled variables into a short list of
// block requests, each one contiguous byte range of one memory area.
//
// A polling driver describes itself with a protocol type (see VarProtocol
// below); build_requests groups the variables by area key, sorts each group by
// (offset, bit) and cuts it into blocks by the driver's span and gap limits.
// Pure computation: no state, no I/O, no errors.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decoder.hpp"

namespace korvidane::core {

// Largest block image a poller allocates. A variable that would need more is
// left out of every block; the poller reports it as bad instead of allocating.
inline constexpr std::uint64_t kMaxBlockBytes = std::uint64_t{1} << 20;

// Where one variable lies in its area.
struct VarKey {
  std::size_t index = 0;     // position in the list handed to the splitter
  std::uint64_t offset = 0;  // first byte in the area
  std::uint8_t bit = 0;      // first bit in that byte, 0 = least significant

  friend bool operator==(const VarKey&, const VarKey&) = default;
};

// One block: an area key, its variables ascending by (offset, bit), and the
// byte range [start, start + len) that holds them all.
template <class Key>
struct VarRequest {
  Key key{};
  std::vector<VarKey> vars;
  std::uint64_t start = 0;
  std::uint64_t len = 0;
};

// The splitting limits of one area: a block is cut when a key starts max_span
// bytes or more after the block's first key, or when the hole after the
// previous key (counted from its whole bytes) reaches max_gap.
struct ReqParam {
  std::uint64_t max_span = 0;
  std::int64_t max_gap = 0;
};

// What the splitter and poller read of a driver's variable record.
template <class V>
concept PollVarMeta = requires(const V& v) {
  { v.name() } -> std::convertible_to<std::string_view>;
  { v.size_in_bits() } -> std::convertible_to<std::uint32_t>;
  { v.type_name() } -> std::convertible_to<std::string_view>;
};

// Why a driver's variable record has no address, when the record can say so:
// a record type may offer `left_out()`, a text that is empty for a variable
// the driver can address. Such a variable is in no block.
template <class V>
std::string_view left_out_reason(const V& var) {
  if constexpr (requires {
                  { var.left_out() } -> std::convertible_to<std::string_view>;
                }) {
    return var.left_out();
  } else {
    return {};
  }
}

// A driver's records for `vars`, one each in order: what `parse` makes of the
// variable, or for a variable it cannot address a record with only the
// variable's name, type, size and the reason in `left_out`, so the variable
// stays in the session and reads as not polled.
template <class Address, class Var, class Parse>
std::vector<Address> addresses_keeping_left_out(const std::vector<Var>& vars, Parse&& parse) {
  std::vector<Address> out;
  out.reserve(vars.size());
  for (const auto& v : vars) {
    auto a = parse(v);
    if (a) {
      out.push_back(std::move(*a));
      continue;
    }
    Address kept;
    kept.name = v.name;
    kept.type_name = v.type_name;
    kept.size_in_bits = v.size_in_bits;
    kept.left_out = std::move(a.error());
    out.push_back(std::move(kept));
  }
  return out;
}

// A polling driver's protocol: its area key type, its variable record type,
// where a variable lies and the limits of its blocks. Derive from
// VarProtocolBase for the usual strict_split, align_request and
// default_endian, and hide them with your own where the driver differs.
template <class P>
concept VarProtocol = requires(const P& p, const typename P::Key& key, const typename P::Var& var, std::size_t index,
                               bool write, VarRequest<typename P::Key> req, std::span<const VarKey> keys,
                               std::span<const typename P::Var> vars, std::vector<VarRequest<typename P::Key>>& out) {
  requires std::equality_comparable<typename P::Key>;
  requires std::copy_constructible<typename P::Key>;
  requires PollVarMeta<typename P::Var>;
  { p.get_var(index, var) } -> std::same_as<std::optional<std::pair<typename P::Key, VarKey>>>;
  { p.get_req_param(key, write) } -> std::same_as<ReqParam>;
  { p.strict_split(key, keys, vars, write, out) } -> std::same_as<bool>;
  { p.align_request(std::move(req)) } -> std::same_as<VarRequest<typename P::Key>>;
  { p.default_endian() } -> std::same_as<Endian>;
};

struct VarProtocolBase {
  // A driver that splits a group itself appends its blocks to `out` and
  // answers true; false leaves the group to gap_split. `write` is true when
  // the blocks are for a write batch.
  template <class Key, class Var>
  bool strict_split(const Key&, std::span<const VarKey>, std::span<const Var>, bool,
                    std::vector<VarRequest<Key>>&) const {
    return false;
  }
  template <class Key>
  VarRequest<Key> align_request(VarRequest<Key> req) const {
    return req;
  }
  Endian default_endian() const { return Endian::Little; }
};

// Whole bytes of a variable, rounded down: a 1-bit variable counts 0, 12 bits 1.
template <PollVarMeta V>
std::uint64_t var_byte_len_floor(const V& var) {
  return static_cast<std::uint64_t>(var.size_in_bits()) / 8;
}

// Bytes from a variable's first byte to its last, its bit offset included.
inline std::uint64_t var_span_bytes(std::uint8_t bit, std::uint32_t size_in_bits) {
  return (static_cast<std::uint64_t>(size_in_bits) + bit + 7) / 8;
}

// Whether a variable can be held in a block at all: its bytes stay within the
// address space and within kMaxBlockBytes.
inline bool var_fits_block(const VarKey& key, std::uint32_t size_in_bits) {
  const std::uint64_t need = var_span_bytes(key.bit, size_in_bits);
  return need <= kMaxBlockBytes && key.offset <= UINT64_MAX - need;
}

// Makes the request of one finished block: start at its first key, end after
// the last byte any key reaches. `keys` must not be empty.
template <class Key, class SizeOf>
VarRequest<Key> fill(const Key& key, std::vector<VarKey> keys, SizeOf size_of) {
  VarRequest<Key> req{key, {}, keys.front().offset, 0};
  std::uint64_t end = req.start;
  for (const VarKey& k : keys) {
    end = std::max(end, k.offset + var_span_bytes(k.bit, size_of(k.index)));
  }
  req.len = end - req.start;
  req.vars = std::move(keys);
  return req;
}

// Cuts one group (keys of one area, in list order) into blocks and appends
// them, aligned by the protocol, to `out`.
//
// For a write batch one more cut applies: a block never bridges a hole
// between written variables, so a block write carries only the bytes of the
// variables in it (plus what alignment adds), never stale or zeroed bytes of
// memory nobody asked to change. Every block also stays within kMaxBlockBytes.
template <VarProtocol P>
void gap_split(const P& protocol, const typename P::Key& key, std::span<const VarKey> group,
               std::span<const typename P::Var> vars, bool write, std::vector<VarRequest<typename P::Key>>& out) {
  std::vector<VarKey> sorted(group.begin(), group.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const VarKey& a, const VarKey& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.bit < b.bit;
  });
  const ReqParam param = protocol.get_req_param(key, write);
  auto size_of = [&](std::size_t i) { return static_cast<std::uint32_t>(vars[i].size_in_bits()); };

  std::vector<VarKey> block;
  std::uint64_t block_end = 0;  // exclusive end of the bytes the block's keys reach
  for (const VarKey& k : sorted) {
    const std::uint64_t k_end = k.offset + var_span_bytes(k.bit, size_of(k.index));
    if (!block.empty()) {
      const VarKey& first = block.front();
      const VarKey& prev = block.back();
      const std::uint64_t prev_floor_end = prev.offset + var_byte_len_floor(vars[prev.index]);
      // Signed on purpose: a key that starts inside the previous variable
      // gives a negative gap and never cuts.
      const std::int64_t gap = static_cast<std::int64_t>(k.offset - prev_floor_end);
      bool cut = k.offset - first.offset >= param.max_span || gap >= param.max_gap;
      if (write && k.offset > block_end) cut = true;
      if (std::max(block_end, k_end) - first.offset > kMaxBlockBytes) cut = true;
      if (cut) {
        out.push_back(protocol.align_request(fill(key, std::move(block), size_of)));
        block.clear();
        block_end = 0;
      }
    }
    block.push_back(k);
    block_end = std::max(block_end, k_end);
  }
  if (!block.empty()) out.push_back(protocol.align_request(fill(key, std::move(block), size_of)));
}

// The block plan of a variable list. Variables the driver cannot address
// (left_out_reason), variables without a place (get_var gives none) and
// variables too large for any block are in no block. Blocks of the
// first area key come first, then those of the next key in order of first
// occurrence; within a key they ascend by start.
template <VarProtocol P>
std::vector<VarRequest<typename P::Key>> build_requests(const P& protocol, std::span<const typename P::Var> vars,
                                                        bool write) {
  using Key = typename P::Key;
  std::vector<Key> group_keys;
  std::vector<std::vector<VarKey>> groups;
  std::size_t last = 0;  // consecutive variables usually share their area
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (!left_out_reason(vars[i]).empty()) continue;
    std::optional<std::pair<Key, VarKey>> place = protocol.get_var(i, vars[i]);
    if (!place) continue;
    VarKey k = place->second;
    k.index = i;
    if (!var_fits_block(k, static_cast<std::uint32_t>(vars[i].size_in_bits()))) continue;
    std::size_t g = group_keys.size();
    if (last < group_keys.size() && group_keys[last] == place->first) {
      g = last;
    } else {
      for (std::size_t j = 0; j < group_keys.size(); ++j) {
        if (group_keys[j] == place->first) {
          g = j;
          break;
        }
      }
    }
    if (g == group_keys.size()) {
      group_keys.push_back(std::move(place->first));
      groups.emplace_back();
    }
    groups[g].push_back(k);
    last = g;
  }

  std::vector<VarRequest<Key>> out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (protocol.strict_split(group_keys[g], std::span<const VarKey>(groups[g]), vars, write, out)) continue;
    gap_split(protocol, group_keys[g], groups[g], vars, write, out);
  }
  return out;
}

}  // namespace korvidane::core
