#pragma once
// What the S7 client sessions and the simulated server share: CPU families,
// memory areas, the address of a variable and the block plan of the poller.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/poller.hpp"
#include "core/split.hpp"
#include "core/variable.hpp"

namespace korvidane::io::siemens {

enum class CpuType : std::uint8_t { S7200 = 0, S7300, S7400, S71200, S71500, Logo0BA8, S7200Smart };

// Exact variant names; anything else is S71500.
CpuType parse_cpu_type(std::string_view text);
std::string_view cpu_type_name(CpuType cpu);

enum class S7Area : std::uint8_t {
  Counter = 0x1C,
  Timer = 0x1D,
  Peripheral = 0x80,
  Input = 0x81,
  Output = 0x82,
  Memory = 0x83,
  DataBlock = 0x84,
  InstanceDataBlock = 0x85,
  LocalData = 0x86,
};

// Exact variant names; anything else is an error that lists the nine names.
std::expected<S7Area, std::string> parse_s7_area(std::string_view text);
std::string_view s7_area_name(S7Area area);
// Counters and timers are addressed by element (2 bytes each); the other
// areas by byte.
inline bool is_element_area(std::uint8_t area) { return area == 0x1C || area == 0x1D; }

struct S7Address {
  std::string name;
  std::string type_name;
  std::uint32_t size_in_bits = 0;
  std::uint16_t db = 0;
  std::uint16_t byte_address = 0;  // counters and timers: the element number
  std::uint8_t area = 0x84;
  std::uint8_t bit = 0;
  // Why the variable cannot be addressed; empty when it can. Such a variable
  // stays in the session and reads "not polled".
  std::string left_out;

  // Why not, when the area or the address is missing or not valid.
  static std::expected<S7Address, std::string> from_variable(const core::Variable& var);
};

// Every variable, in order; one that cannot be addressed carries the reason
// in `left_out`.
std::vector<S7Address> parse_s7_variables(const std::vector<core::Variable>& vars);

// The grouping key of blocks: DB number and area code.
struct S7Key {
  std::uint16_t db = 0;
  std::uint8_t area = 0x84;
  bool operator==(const S7Key&) const = default;
};

// "DB5", "DI7", or the area's name ("Memory", "Counter", …).
std::string s7_key_label(const S7Key& key);

struct S7PollVar {
  S7Address a;
  std::string_view name() const { return a.name; }
  std::uint32_t size_in_bits() const { return a.size_in_bits; }
  std::string_view type_name() const { return a.type_name; }
  std::string_view left_out() const { return a.left_out; }
};

// Blocks of one (DB, area) key: a new block when an entry lies more than 199
// bytes past the block's first or more than 9 bytes past the previous one.
// Counter and timer images hold 2 bytes per element, so their blocks start
// and end on element boundaries.
struct S7Protocol : core::VarProtocolBase {
  using Key = S7Key;
  using Var = S7PollVar;

  std::optional<std::pair<Key, core::VarKey>> get_var(std::size_t index, const Var& var) const;
  core::ReqParam get_req_param(const Key&, bool) const { return {200, 10}; }
  core::VarRequest<Key> align_request(core::VarRequest<Key> req) const;
  core::Endian default_endian() const { return core::Endian::Big; }
};

using S7Poller = core::VarPoller<S7Protocol>;

S7Poller build_s7_plan(std::vector<S7Address> addresses);

// Destination TSAP of an ISO-on-TCP connection for a CPU family, rack and slot.
std::vector<std::uint8_t> destination_tsap(CpuType cpu, std::uint64_t rack, std::uint64_t slot);

}  // namespace korvidane::io::siemens
