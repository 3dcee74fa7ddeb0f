/*
 * Packs variables into blocks that each fit one Modbus request. modbus_split groups them by slave
 * and area, and split_group passes each group either to gap_split, which can bridge small holes
 * when reading, or to bit_runs or register_runs, which join only neighbours. Offsets and lengths
 * are image bytes, worth eight bit addresses or half a register, until block_request turns them
 * into protocol addresses. An entry carries its variable's index in the input, through which its
 * size is looked up. Some variables may end up in no block, such as a register variable too large
 * for one request.
 */
#include "io/modbus/split.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

namespace korvidane::io::modbus {

namespace {

using Group = ModbusGroup;

// Both in image bytes: an entry starting `span` or more after the block's first one, or `gap` or
// more after the end of the previous one, opens a new block.
struct Limits {
  std::uint64_t span;
  std::int64_t gap;
};

Limits limits(ModbusArea area, SplitPurpose p) {
  if (p == SplitPurpose::Read)
    return area == ModbusArea::InputRegister || area == ModbusArea::HoldingRegister ? Limits{250, 10}
                                                                                    : Limits{250, 100};
  switch (area) {
    case ModbusArea::DiscreteInput: return {250, 10};
    case ModbusArea::Coil: return {125, 8};
    case ModbusArea::InputRegister: return {250, 10};
    case ModbusArea::HoldingRegister: return {100, 2};
  }
  return {250, 10};
}

// Exclusive end, rounded up to whole bytes: offset 4, bit 6 and 4 bits give 4 + (6 + 4 + 7) / 8 =
// 6.
std::uint64_t entry_end(const ModbusBlockEntry& e, std::uint32_t size_in_bits) {
  return e.offset + (static_cast<std::uint64_t>(e.bit) + size_in_bits + 7) / 8;
}

// Block bounds as a request reads them: registers are whole (even bytes).
std::uint64_t align_down(std::uint64_t x, bool regs) { return regs ? x & ~std::uint64_t{1} : x; }
std::uint64_t align_up(std::uint64_t x, bool regs) { return regs ? (x + 1) & ~std::uint64_t{1} : x; }

// Entries must be sorted by offset, since the block starts at the first one. The end is the
// maximum over them, because a long early entry can reach past later ones. `entries` is left
// empty, ready for the next block.
void finish(std::vector<ModbusBlock>& out, const Group& g, std::vector<ModbusBlockEntry>& entries, const SizeOf& size) {
  if (entries.empty()) return;
  bool regs = !is_bit_area(g.area);
  std::uint64_t start = entries.front().offset;
  std::uint64_t end = 0;
  for (const auto& e : entries) end = std::max(end, entry_end(e, size(e.index)));
  start = align_down(start, regs);
  end = align_up(end, regs);
  ModbusBlock b;
  b.slave = g.slave;
  b.area = g.area;
  b.entries = std::move(entries);
  b.start = start;
  b.length = end - start;
  entries.clear();
  out.push_back(std::move(b));
}

void gap_split(std::vector<ModbusBlock>& out, const Group& g, const SizeOf& size, SplitPurpose p) {
  auto sorted = g.entries;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.bit < b.bit;
  });
  const bool regs = !is_bit_area(g.area);
  const Limits lim = limits(g.area, p);
  const std::uint64_t max_len = max_block_bytes(p);
  std::vector<ModbusBlockEntry> open;
  std::uint64_t open_end = 0;  // largest entry end of the open block
  for (const auto& e : sorted) {
    std::uint64_t e_end = entry_end(e, size(e.index));
    // A variable larger than one request can carry gets no block.
    if (align_up(e_end, regs) - align_down(e.offset, regs) > max_len) continue;
    if (!open.empty()) {
      const auto& first = open.front();
      const auto& last = open.back();
      bool cut = e.offset - first.offset >= lim.span;
      if (!cut) {
        // Signed, because an entry overlapping the previous one gives a negative gap. When reading
        // registers, a 16-bit entry at offset 0 followed by one at 12 gives a gap of 10 and a cut;
        // one at 10 gives 8 and stays.
        std::int64_t gap =
            static_cast<std::int64_t>(e.offset) - static_cast<std::int64_t>(last.offset + size(last.index) / 8);
        cut = gap >= lim.gap;
      }
      if (!cut) {
        std::uint64_t new_end = std::max(open_end, e_end);
        cut = align_up(new_end, regs) - align_down(first.offset, regs) > max_len;
      }
      // A write carries only the bytes of the variables written, never a hole
      // between them (registers are whole, so a hole inside one is fine).
      if (!cut && p == SplitPurpose::Write) cut = align_down(e.offset, regs) > align_up(open_end, regs);
      if (cut) {
        finish(out, g, open, size);
        // Without this the old block's end would count towards the new block's length.
        open_end = 0;
      }
    }
    open.push_back(e);
    open_end = std::max(open_end, e_end);
  }
  finish(out, g, open, size);
}

// Sizes are not consulted: an entry counts as the one byte it starts in. Offsets 3, 4, 5 and 7
// give a block at 3 of length 3 and another at 7. Entries sharing a byte stay together, in group
// order.
void bit_runs(std::vector<ModbusBlock>& out, const Group& g, SplitPurpose p) {
  std::map<std::uint64_t, std::vector<ModbusBlockEntry>> by_offset;
  for (const auto& e : g.entries) by_offset[e.offset].push_back(e);
  const std::uint64_t max_len = max_block_bytes(p);
  ModbusBlock cur;
  std::uint64_t prev = 0;
  auto flush = [&] {
    if (cur.entries.empty()) return;
    cur.slave = g.slave;
    cur.area = g.area;
    cur.length = prev - cur.start + 1;
    out.push_back(std::move(cur));
    cur = ModbusBlock{};
  };
  for (auto& [off, es] : by_offset) {
    if (!cur.entries.empty() && (off != prev + 1 || off - cur.start >= max_len)) flush();
    if (cur.entries.empty()) cur.start = off;
    for (auto& e : es) cur.entries.push_back(e);
    // Set only after a possible flush, which takes the finished block's last byte from `prev`.
    prev = off;
  }
  flush();
}

void register_runs(std::vector<ModbusBlock>& out, const Group& g, const SizeOf& sizeof_var, SplitPurpose p) {
  // A read block holds fewer than 125 registers, a write block at most 123.
  const std::uint64_t max_regs = p == SplitPurpose::Read ? 124 : 123;
  struct Span {
    std::uint64_t a, c;
  };
  std::map<std::size_t, Span> spans;
  std::map<std::uint64_t, std::vector<std::size_t>> by_reg;  // register -> entry positions
  for (std::size_t i = 0; i < g.entries.size(); ++i) {
    const auto& e = g.entries[i];
    std::uint64_t size = sizeof_var(e.index);
    // Without bits there is no last register to compute, so such an entry gets no block.
    if (size == 0) continue;
    std::uint64_t first_bit = e.offset * 8 + e.bit;
    // Registers touched, first to last: offset 3 with 32 bits starts at bit 24 and ends at bit 55,
    // so registers 1 to 3.
    std::uint64_t a = first_bit / 16, z = (first_bit + size - 1) / 16;
    spans[i] = {a, z - a + 1};
    // A variable that a single request cannot carry covers no register.
    if (z - a + 1 > max_regs) continue;
    for (std::uint64_t r = a; r <= z; ++r) by_reg[r].push_back(i);
  }
  auto emit_run = [&](const std::vector<std::size_t>& listed_in) {
    std::vector<std::size_t> listed = listed_in;
    // Each round takes the entries that end within max_regs of the lowest remaining register and
    // leaves the others for the next. When reading from register 0, an entry on 123 and 124 would
    // need 125 registers, so it waits and can open the next block at 123.
    while (!listed.empty()) {
      std::uint64_t h = UINT64_MAX;
      for (auto i : listed) h = std::min(h, spans[i].a);
      std::vector<std::size_t> take, keep;
      for (auto i : listed) (spans[i].a + spans[i].c - h <= max_regs ? take : keep).push_back(i);
      if (take.empty()) return;
      std::vector<ModbusBlockEntry> es;
      for (auto i : take) es.push_back(g.entries[i]);
      std::stable_sort(es.begin(), es.end(), [](const auto& x, const auto& y) {
        return x.offset != y.offset ? x.offset < y.offset : x.bit < y.bit;
      });
      std::uint64_t lo = UINT64_MAX, hi = 0;
      for (auto i : take) {
        lo = std::min(lo, spans[i].a);
        hi = std::max(hi, spans[i].a + spans[i].c);
      }
      ModbusBlock b;
      b.slave = g.slave;
      b.area = g.area;
      b.entries = std::move(es);
      b.start = 2 * lo;
      b.length = 2 * (hi - lo);
      out.push_back(std::move(b));
      listed = std::move(keep);
    }
  };
  std::vector<std::size_t> listed;
  std::uint64_t prev = 0;
  bool have = false;
  // The map is ordered, so a missing register number ends the run. An entry spanning several
  // registers turns up under each of them but is listed once.
  for (auto& [reg, idx] : by_reg) {
    if (have && reg != prev + 1) {
      emit_run(listed);
      listed.clear();
    }
    for (auto i : idx)
      if (std::find(listed.begin(), listed.end(), i) == listed.end()) listed.push_back(i);
    prev = reg;
    have = true;
  }
  if (!listed.empty()) emit_run(listed);
}

}  // namespace

// Registers divide exactly because their blocks start and end on even bytes: start 6, length 4 is
// register 3, count 2. For bits, start 2, length 3 is address 16, count 24.
ModbusBlockRequest block_request(const ModbusBlock& b) {
  if (is_bit_area(b.area))
    return {static_cast<std::uint16_t>(b.start * 8), b.area, b.slave, static_cast<std::uint16_t>(b.length * 8)};
  return {static_cast<std::uint16_t>(b.start / 2), b.area, b.slave, static_cast<std::uint16_t>(b.length / 2)};
}

std::vector<ModbusBlock> modbus_split(std::span<const ModbusVariable> vars, bool optimize_gaps, bool ignore_slave_id,
                                      SplitPurpose purpose) {
  std::vector<Group> groups;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const auto& v = vars[i];
    std::uint8_t slave = ignore_slave_id ? 0 : v.slave;
    auto place = image_place(v);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.slave == slave && g.area == v.area; });
    if (it == groups.end()) {
      groups.push_back(Group{slave, v.area, {}});
      // push_back may move the groups, so the iterator has to be taken anew.
      it = groups.end() - 1;
    }
    it->entries.push_back({i, place.offset, place.bit});
  }
  std::vector<ModbusBlock> out;
  // Refers to `vars` without copying it, so it is usable only during this call.
  SizeOf size = [&](std::size_t i) { return vars[i].size_in_bits; };
  for (const auto& g : groups) split_group(out, g, size, optimize_gaps, purpose);
  return out;
}

void split_group(std::vector<ModbusBlock>& out, const ModbusGroup& g, const SizeOf& size, bool optimize_gaps,
                 SplitPurpose purpose) {
  if (optimize_gaps)
    gap_split(out, g, size, purpose);
  else if (is_bit_area(g.area))
    bit_runs(out, g, purpose);
  else
    register_runs(out, g, size, purpose);
}

}  // namespace korvidane::io::modbus
