#pragma once
// Modbus variables: the data tables, the address keys of a variable and its
// place in the memory image of its (unit, table).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvidane::io::modbus {

enum class ModbusArea : std::uint8_t { DiscreteInput = 0, Coil = 1, InputRegister = 2, HoldingRegister = 3 };

inline bool is_bit_area(ModbusArea a) { return static_cast<std::uint8_t>(a) < 2; }
const char* area_name(ModbusArea a);
std::optional<ModbusArea> area_from_name(std::string_view text);  // exact, case-sensitive
std::uint8_t read_function(ModbusArea a);                         // 2, 1, 4, 3

struct ModbusVariable {
  std::string name;
  std::string type_name;
  std::uint32_t size_in_bits = 0;
  std::uint16_t address = 0;
  ModbusArea area = ModbusArea::HoldingRegister;
  std::uint8_t slave = 1;
  std::uint8_t bit = 0;
  // Why the variable cannot be addressed; empty when it can. Such a variable
  // stays in the session and reads "not polled".
  std::string left_out;
};

struct ImagePlace {
  std::uint64_t offset;  // byte offset in the (unit, table) image
  std::uint8_t bit;      // bit in that byte, 0 = least significant
};

// Registers sit low byte first in the image, so ModbusBit counts from the least
// significant bit of the register; bit areas ignore ModbusBit.
ImagePlace image_place(const ModbusVariable& v);

// Decimal without sign or blanks, one leading '+' allowed.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// The variable's address keys, or why the variable cannot be addressed (no or
// unknown table, no or bad address).
std::expected<ModbusVariable, std::string> parse_modbus_address(const std::string& name, const std::string& type_name,
                                                   std::uint32_t size_in_bits,
                                                   const std::map<std::string, std::string, std::less<>>& parameters);

}  // namespace korvidane::io::modbus
