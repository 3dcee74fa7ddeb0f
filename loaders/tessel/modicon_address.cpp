/*
 * Turns address texts into a Modbus area, a zero-based address and a width, and from these into
 * the decoder name and size. Text starting with "%" takes its number as zero-based already, while
 * the numeric form counts from one and is lowered by one. modbus_placement parses first and then
 * lets the converted numbers replace the address, while the area still comes from the text. The
 * functions keep no state and report bad input as an error text.
 */
#include "loaders/tessel/modicon_address.hpp"

#include <charconv>

#include <fmt/core.h>

namespace korvidane::loaders::tessel {

namespace {

constexpr std::uint32_t kMaxAddress = 65535;

// The result is a view into the caller's text, and an empty one if the text is blank.
std::string_view trim_address(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects text that starts with "%". Splits it into letters and number and looks the letters up:
// "%mw100" gives "MW" and 100, so HoldingRegister, address 100, Word.
std::expected<ModiconAddress, std::string> iec(std::string_view text) {
  std::string_view rest = text.substr(1);
  std::size_t first_digit = 0;
  while (first_digit < rest.size() && !is_digit(rest[first_digit])) ++first_digit;
  std::string letters(rest.substr(0, first_digit));
  for (auto& c : letters)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string_view number = rest.substr(first_digit);
  std::uint32_t n = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), n);
  // from_chars stops at the first character that is no digit, so the end must be compared too;
  // otherwise "%MW100.3" would pass as 100. Numbers too large for 32 bits also end here.
  if (number.empty() || r.ec != std::errc{} || r.ptr != number.data() + number.size())
    return std::unexpected("the number after the letters is not a whole number");
  if (n > kMaxAddress) return std::unexpected(fmt::format("address {} is above {}", n, kMaxAddress));
  struct Kind {
    std::string_view letters, area;
    ModiconWidth width;
  };
  static constexpr Kind kinds[] = {
      {"MW", "HoldingRegister", ModiconWidth::Word},
      {"QW", "HoldingRegister", ModiconWidth::Word},
      {"MD", "HoldingRegister", ModiconWidth::DoubleWord},
      {"QD", "HoldingRegister", ModiconWidth::DoubleWord},
      {"MF", "HoldingRegister", ModiconWidth::Float},
      {"QF", "HoldingRegister", ModiconWidth::Float},
      {"IW", "InputRegister", ModiconWidth::Word},
      {"ID", "InputRegister", ModiconWidth::DoubleWord},
      {"IF", "InputRegister", ModiconWidth::Float},
      {"M", "Coil", ModiconWidth::Bit},
      {"Q", "Coil", ModiconWidth::Bit},
      {"I", "DiscreteInput", ModiconWidth::Bit},
  };
  // The letters must match as a whole, so "MW" is not taken for "M" and the order of the table
  // does not matter.
  for (const auto& k : kinds)
    if (k.letters == letters) return ModiconAddress{std::string(k.area), n, k.width};
  return std::unexpected(fmt::format("unknown address kind %{}", letters));
}

std::expected<ModiconAddress, std::string> numeric(std::string_view text) {
  // Digits, with one ":" allowed after the first digit ("4:00101").
  std::string digits;
  bool colon = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      // The colon is dropped and the digits are joined: "4:00101" is read as "400101".
      digits += c;
    } else if (c == ':' && i > 0 && !colon) {
      colon = true;
    } else {
      return std::unexpected("not a Modicon register number");
    }
  }
  if (digits.empty()) return std::unexpected("not a Modicon register number");
  ModiconAddress a;
  std::string_view number = digits;
  // From five digits on, the first one names the area and the rest is the register: "400101" gives
  // HoldingRegister, register 101, address 100, and "10001" gives DiscreteInput, address 0.
  // Shorter numbers are holding registers as they stand, so "101" also gives address 100.
  if (digits.size() >= 5) {
    switch (digits[0]) {
      case '0': a.area = "Coil", a.width = ModiconWidth::Bit; break;
      case '1': a.area = "DiscreteInput", a.width = ModiconWidth::Bit; break;
      case '3': a.area = "InputRegister"; break;
      default: a.area = "HoldingRegister";
    }
    number.remove_prefix(1);
  } else {
    a.area = "HoldingRegister";
  }
  std::uint64_t n = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), n);
  // Register numbers count from one, so 65536 is still valid and becomes address 65535.
  if (r.ec != std::errc{} || n > std::uint64_t{kMaxAddress} + 1)
    return std::unexpected(fmt::format("register {} is above {}", number, kMaxAddress + 1));
  // Register 0 stays at address 0, the same as register 1; subtracting one would wrap around.
  a.address = n == 0 ? 0 : static_cast<std::uint32_t>(n - 1);
  return a;
}

}  // namespace

std::expected<ModiconAddress, std::string> parse_modicon_address(std::string_view text) {
  text = trim_address(text);
  if (text.starts_with('%')) return iec(text);
  return numeric(text);
}

std::expected<ModbusPlacement, std::string> modbus_placement(const wcf::contracts::AddressSpec& spec) {
  auto parsed = parse_modicon_address(spec.address.value_or(""));
  if (!parsed) return std::unexpected(parsed.error());
  ModbusPlacement p;
  p.area = parsed->area;
  std::int64_t address = parsed->address;
  // A positive offset replaces the address from the text: "400101" with offset 250 gives 250, not
  // 100. The register is looked at just when there is no offset, so an offset of 0 keeps the
  // text's address.
  if (spec.converted_offset && *spec.converted_offset > 0) {
    address = *spec.converted_offset;
  } else if (!spec.converted_offset && spec.converted_register && *spec.converted_register > 0) {
    address = *spec.converted_register;
  }
  // Checked in 64 bits before the cast, which would otherwise cut a large value down to a wrong
  // address.
  if (address > kMaxAddress)
    return std::unexpected(fmt::format("converted address {} is above {}", address, kMaxAddress));
  p.address = static_cast<std::uint32_t>(address);
  switch (parsed->width) {
    case ModiconWidth::Bit: p.type_name = "bool", p.size_in_bits = 1; break;
    case ModiconWidth::Float: p.type_name = "Single LittleEndian", p.size_in_bits = 32; break;
    case ModiconWidth::DoubleWord: p.type_name = "UInt32 LittleEndian", p.size_in_bits = 32; break;
    case ModiconWidth::Word:
      // The converted size matters for words alone: "%MW100" with size 32 is read as UInt32, while
      // bits, double words and floats keep the size of their kind.
      if (spec.converted_size == 32)
        p.type_name = "UInt32 LittleEndian", p.size_in_bits = 32;
      else
        p.type_name = "UInt16 LittleEndian", p.size_in_bits = 16;
      break;
  }
  return p;
}

}  // namespace korvidane::loaders::tessel
