/*
 * Turns the text parameters of variables into S7 addresses and prepares them for reading in
 * blocks. parse_s7_variables builds the addresses and build_s7_plan wraps them for the poller. The
 * hooks get_var and align_request then give an address its block key, byte and bit, and fit
 * requests to whole counter and timer elements.
 */
#include "io/siemens/address.hpp"

#include <array>

#include <fmt/format.h>

#include "core/decoder_rules.hpp"

namespace korvidane::io::siemens {

namespace {

// Must stay in the order of CpuType's values, because cpu_type_name uses the enum as an index:
// S71500 is 4 and finds the fifth entry.
constexpr std::array<std::pair<std::string_view, CpuType>, 7> kCpus{{
    {"S7200", CpuType::S7200},
    {"S7300", CpuType::S7300},
    {"S7400", CpuType::S7400},
    {"S71200", CpuType::S71200},
    {"S71500", CpuType::S71500},
    {"Logo0BA8", CpuType::Logo0BA8},
    {"S7200Smart", CpuType::S7200Smart},
}};

// Searched in both directions, so the order is free. The error text in parse_s7_area lists the
// names by hand and has to grow with this table.
constexpr std::array<std::pair<std::string_view, S7Area>, 9> kAreas{{
    {"Counter", S7Area::Counter},
    {"Timer", S7Area::Timer},
    {"Peripheral", S7Area::Peripheral},
    {"Input", S7Area::Input},
    {"Output", S7Area::Output},
    {"Memory", S7Area::Memory},
    {"DataBlock", S7Area::DataBlock},
    {"InstanceDataBlock", S7Area::InstanceDataBlock},
    {"LocalData", S7Area::LocalData},
}};

}  // namespace

CpuType parse_cpu_type(std::string_view text) {
  for (const auto& [name, cpu] : kCpus)
    if (name == text) return cpu;
  return CpuType::S71500;
}

std::string_view cpu_type_name(CpuType cpu) { return kCpus[static_cast<std::size_t>(cpu)].first; }

std::expected<S7Area, std::string> parse_s7_area(std::string_view text) {
  for (const auto& [name, area] : kAreas)
    if (name == text) return area;
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `Counter`, `Timer`, `Peripheral`, `Input`, `Output`, `Memory`, "
      "`DataBlock`, `InstanceDataBlock`, `LocalData`",
      text));
}

std::string_view s7_area_name(S7Area area) {
  for (const auto& [name, a] : kAreas)
    if (a == area) return name;
  return "Unknown";
}

// Area and address are required and give an error when missing or invalid. Bit and DB number are
// optional, and text that does not parse counts as 0.
std::expected<S7Address, std::string> S7Address::from_variable(const core::Variable& var) {
  auto area_text = var.param("SiemensDataType");
  if (!area_text) return std::unexpected(std::string("no SiemensDataType parameter"));
  auto area = parse_s7_area(*area_text);
  if (!area) return std::unexpected(fmt::format("SiemensDataType: {}", area.error()));
  auto addr_text = var.param("SiemensAddress");
  if (!addr_text) return std::unexpected(std::string("no SiemensAddress parameter"));
  auto addr = core::parse_uint_text(*addr_text, 65535);
  if (!addr) return std::unexpected(fmt::format("SiemensAddress '{}' is not a number from 0 to 65535", *addr_text));
  S7Address a;
  a.name = var.name;
  a.type_name = var.type_name;
  a.size_in_bits = var.size_in_bits;
  a.area = static_cast<std::uint8_t>(*area);
  a.byte_address = static_cast<std::uint16_t>(*addr);
  if (auto bit = var.param("SiemensBit")) a.bit = static_cast<std::uint8_t>(core::parse_uint_text(*bit, 255).value_or(0));
  if (auto db = var.param("SiemensDb")) a.db = static_cast<std::uint16_t>(core::parse_uint_text(*db, 65535).value_or(0));
  return a;
}

std::vector<S7Address> parse_s7_variables(const std::vector<core::Variable>& vars) {
  return core::addresses_keeping_left_out<S7Address>(
      vars, [](const core::Variable& v) { return S7Address::from_variable(v); });
}

std::string s7_key_label(const S7Key& key) {
  if (key.area == static_cast<std::uint8_t>(S7Area::DataBlock)) return fmt::format("DB{}", key.db);
  if (key.area == static_cast<std::uint8_t>(S7Area::InstanceDataBlock)) return fmt::format("DI{}", key.db);
  // The other areas have no DB number to show, so the label leaves it out.
  return std::string(s7_area_name(static_cast<S7Area>(key.area)));
}

std::optional<std::pair<S7Key, core::VarKey>> S7Protocol::get_var(std::size_t index, const Var& var) const {
  const S7Address& a = var.a;
  std::uint64_t base = a.byte_address;
  // Counter 5 starts at byte 10, as each element takes two bytes.
  if (is_element_area(a.area)) base *= 2;
  // A bit number above 7 carries into the byte address: byte 10 with bit 9 becomes byte 11, bit 1.
  return std::pair{S7Key{a.db, a.area}, core::VarKey{index, base + a.bit / 8, static_cast<std::uint8_t>(a.bit % 8)}};
}

core::VarRequest<S7Key> S7Protocol::align_request(core::VarRequest<Key> req) const {
  if (!is_element_area(req.key.area)) return req;
  // Moving the start back one byte lengthens the request by one, so its end stays put. Start 5
  // with length 2 becomes start 4 with length 3, and the rounding below makes that length 4: two
  // whole elements.
  if (req.start % 2) {
    --req.start;
    ++req.len;
  }
  if (req.len % 2) ++req.len;
  return req;
}

S7Poller build_s7_plan(std::vector<S7Address> addresses) {
  std::vector<S7PollVar> vars;
  vars.reserve(addresses.size());
  for (auto& a : addresses) vars.push_back({std::move(a)});
  return S7Poller(S7Protocol{}, std::move(vars));
}

std::vector<std::uint8_t> destination_tsap(CpuType cpu, std::uint64_t rack, std::uint64_t slot) {
  switch (cpu) {
    case CpuType::S7200: return {0x10, 0x00};
    case CpuType::Logo0BA8: return {0x01, 0x02};
    case CpuType::S7200Smart: return {0x03, 0x00};
    default: break;
  }
  // Rack and slot share one byte, with the slot in the low five bits: rack 2, slot 3 gives 2 * 32
  // + 3 = 67, or 0x43. A slot of 32 or more would run into the rack's bits.
  return {0x01, static_cast<std::uint8_t>((rack * 32 + slot) % 256)};
}

}  // namespace korvidane::io::siemens
