/*
 * Turns the text parameters of a variable into a Modbus address and works out where its data lie
 * in the byte image of its table. The table name and the address are required, and
 * parse_modbus_address() returns a message when one is missing or bad; the bit and the unit have
 * defaults. image_place() relies on the address having been checked here.
 */
#include "io/modbus/address.hpp"

#include <fmt/format.h>

#include "core/decoder_rules.hpp"

namespace korvidane::io::modbus {

const char* area_name(ModbusArea a) {
  switch (a) {
    case ModbusArea::DiscreteInput: return "DiscreteInput";
    case ModbusArea::Coil: return "Coil";
    case ModbusArea::InputRegister: return "InputRegister";
    case ModbusArea::HoldingRegister: return "HoldingRegister";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "";
}

std::optional<ModbusArea> area_from_name(std::string_view t) {
  if (t == "DiscreteInput") return ModbusArea::DiscreteInput;
  if (t == "Coil") return ModbusArea::Coil;
  if (t == "InputRegister") return ModbusArea::InputRegister;
  if (t == "HoldingRegister") return ModbusArea::HoldingRegister;
  return std::nullopt;
}

std::uint8_t read_function(ModbusArea a) {
  switch (a) {
    case ModbusArea::DiscreteInput: return 2;
    case ModbusArea::Coil: return 1;
    case ModbusArea::InputRegister: return 4;
    case ModbusArea::HoldingRegister: return 3;
  }
  return 3;
}

// A bit table packs eight addresses to a byte: coil 10 is byte 1, bit 2. A register takes 16 bits:
// address 3 with bit 9 is position 3 * 16 + 9 = 57, so byte 7, bit 1. A bit above 15 runs on into
// the following registers.
ImagePlace image_place(const ModbusVariable& v) {
  if (is_bit_area(v.area)) return {static_cast<std::uint64_t>(v.address) / 8, static_cast<std::uint8_t>(v.address % 8)};
  std::uint64_t pos = static_cast<std::uint64_t>(v.address) * 16 + v.bit;
  return {pos / 8, static_cast<std::uint8_t>(pos % 8)};
}

std::optional<std::uint64_t> parse_unsigned(std::string_view t, std::uint64_t max) { return core::parse_uint_text(t, max); }

std::expected<ModbusVariable, std::string> parse_modbus_address(
    const std::string& name, const std::string& type_name, std::uint32_t size_in_bits,
    const std::map<std::string, std::string, std::less<>>& p) {
  auto area_it = p.find("ModbusArea");
  if (area_it == p.end()) return std::unexpected(std::string("no ModbusArea parameter"));
  auto area = area_from_name(area_it->second);
  if (!area) {
    return std::unexpected(fmt::format("ModbusArea '{}' is not Coil, DiscreteInput, HoldingRegister or InputRegister",
                                       area_it->second));
  }
  auto addr_it = p.find("ModbusAddress");
  if (addr_it == p.end()) return std::unexpected(std::string("no ModbusAddress parameter"));
  auto address = parse_unsigned(addr_it->second, 65535);
  if (!address) {
    return std::unexpected(fmt::format("ModbusAddress '{}' is not a number from 0 to 65535", addr_it->second));
  }

  ModbusVariable v;
  v.name = name;
  v.type_name = type_name;
  v.size_in_bits = size_in_bits;
  // The cast loses nothing, as the parse above was limited to 65535.
  v.address = static_cast<std::uint16_t>(*address);
  v.area = *area;
  // Unlike the table and the address, a bad bit or unit does not fail the variable: a bit that
  // cannot be read becomes 0 and a unit becomes 1, the same values as when the key is absent.
  if (auto it = p.find("ModbusBit"); it != p.end())
    v.bit = static_cast<std::uint8_t>(parse_unsigned(it->second, 255).value_or(0));
  if (auto it = p.find("ModbusSlaveId"); it != p.end())
    v.slave = static_cast<std::uint8_t>(parse_unsigned(it->second, 255).value_or(1));
  return v;
}

}  // namespace korvidane::io::modbus
