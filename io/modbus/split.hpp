#pragma once
// Which Modbus variables share one request: blocks of one (unit, table) image.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "io/modbus/address.hpp"

namespace korvidane::io::modbus {

enum class SplitPurpose : std::uint8_t { Read, Write };

struct ModbusBlockEntry {
  std::size_t index;  // position in the variable list given to the splitter
  std::uint64_t offset;
  std::uint8_t bit;
};

struct ModbusBlock {
  std::uint8_t slave = 0;
  ModbusArea area = ModbusArea::HoldingRegister;
  std::vector<ModbusBlockEntry> entries;  // ascending by (offset, bit)
  std::uint64_t start = 0;                // bytes in the image
  std::uint64_t length = 0;
};

// Request start and quantity of a block: bits for bit tables, registers otherwise.
struct ModbusBlockRequest {
  std::uint16_t start;
  ModbusArea area;
  std::uint8_t slave;
  std::uint16_t quantity;
};
ModbusBlockRequest block_request(const ModbusBlock& b);

// Largest block in bytes one request may carry: a read holds at most 125 registers
// or 2000 bits, a write (FC16/FC15) at most 123 registers or 1968 bits.
constexpr std::uint64_t max_block_bytes(SplitPurpose p) { return p == SplitPurpose::Read ? 250 : 246; }

// One (unit, table) group of entries, in variable order.
struct ModbusGroup {
  std::uint8_t slave;
  ModbusArea area;
  std::vector<ModbusBlockEntry> entries;
};
using SizeOf = std::function<std::uint32_t(std::size_t index)>;

// Cuts one group into blocks and appends them to `out`.
void split_group(std::vector<ModbusBlock>& out, const ModbusGroup& group, const SizeOf& size_in_bits,
                 bool optimize_gaps, SplitPurpose purpose);

// Variables that fit no block (one larger than a request can carry, or a register
// variable of size 0 without gap optimisation) are left out of every block.
std::vector<ModbusBlock> modbus_split(std::span<const ModbusVariable> vars, bool optimize_gaps, bool ignore_slave_id,
                                      SplitPurpose purpose);

}  // namespace korvidane::io::modbus
