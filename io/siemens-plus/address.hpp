#pragma once
// A variable's S7 Plus address: the access string "area.lid.lid…" in
// hexadecimal, and the item address the protocol sends for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/variable.hpp"

namespace korvidane::io::siemens_plus {

struct S7pItemAddress {
  std::uint32_t symbol_crc = 0;
  std::uint32_t access_area = 0;
  std::uint32_t access_sub_area = 0;
  std::vector<std::uint32_t> lids;

  bool operator==(const S7pItemAddress&) const = default;
};

struct PlusVariable {
  std::string name;
  S7pItemAddress address;
  // Why the variable cannot be addressed; empty when it can. Such a variable
  // stays in the session and reads "not polled".
  std::string left_out;
};

// One hexadecimal field: blanks around it trimmed, one leading "+" allowed,
// at least one digit, at most 0xFFFFFFFF.
std::optional<std::uint32_t> parse_hex_u32(std::string_view field);

// The address of one access string: the area, then the LIDs. The sub-area is
// 0x0E98 for the areas 0x50 to 0x54, else 0x09F6.
std::optional<S7pItemAddress> parse_access_string(std::string_view text);

// Every variable, in order; one whose "SimPlusAccessString" is missing or
// does not parse carries the reason in `left_out`.
std::vector<PlusVariable> parse_plus_address(const std::vector<core::Variable>& variables);

}  // namespace korvidane::io::siemens_plus
