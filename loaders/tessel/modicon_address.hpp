#pragma once
// Modicon addresses as the Tessel configuration holds them (IEC "%MW100" or
// the numeric "400101" forms), turned into the Modbus driver's area, address
// and decoder.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "wcf/contracts/contracts.hpp"

namespace korvidane::loaders::tessel {

enum class ModiconWidth { Bit, Word, DoubleWord, Float };

struct ModiconAddress {
  std::string area;           // "Coil", "DiscreteInput", "HoldingRegister", "InputRegister"
  std::uint32_t address = 0;  // zero-based
  ModiconWidth width = ModiconWidth::Word;
};

// The text's area, zero-based address and width, or why it is no address.
std::expected<ModiconAddress, std::string> parse_modicon_address(std::string_view text);

// The address element's Modbus address: the text's, or its converted offset or
// register where those are given; the decoder and size follow the width.
struct ModbusPlacement {
  std::string area;
  std::uint32_t address = 0;
  std::string type_name;
  std::uint32_t size_in_bits = 0;
};
std::expected<ModbusPlacement, std::string> modbus_placement(const wcf::contracts::AddressSpec& spec);

}  // namespace korvidane::loaders::tessel
