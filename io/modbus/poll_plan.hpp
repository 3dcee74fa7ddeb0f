#pragma once
// The Modbus instance of the core poller: area keys, variable records and the
// splitting rules the poller runs with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/poller.hpp"
#include "core/split.hpp"
#include "core/variable.hpp"
#include "io/modbus/address.hpp"
#include "io/modbus/split.hpp"

namespace korvidane::io::modbus {

struct ModbusKey {
  std::uint8_t slave = 0;
  ModbusArea area = ModbusArea::HoldingRegister;
  bool operator==(const ModbusKey&) const = default;
};

// "S1 HoldingRegister"
std::string key_label(const ModbusKey& key);

struct ModbusPollVar {
  ModbusVariable v;
  std::string_view name() const { return v.name; }
  std::uint32_t size_in_bits() const { return v.size_in_bits; }
  std::string_view type_name() const { return v.type_name; }
  std::string_view left_out() const { return v.left_out; }
};

// Modbus splits every group itself (modbus_split's rules), so the core's gap
// split never runs.
struct ModbusProtocol : core::VarProtocolBase {
  using Key = ModbusKey;
  using Var = ModbusPollVar;

  bool optimize_gaps = true;
  bool ignore_slave_id = false;

  std::optional<std::pair<Key, core::VarKey>> get_var(std::size_t index, const Var& var) const;
  core::ReqParam get_req_param(const Key& key, bool write) const;
  bool strict_split(const Key& key, std::span<const core::VarKey> keys, std::span<const Var> vars, bool write,
                    std::vector<core::VarRequest<Key>>& out) const;
  core::VarRequest<Key> align_request(core::VarRequest<Key> req) const;
  core::Endian default_endian() const { return core::Endian::Little; }
};

using ModbusPoller = core::VarPoller<ModbusProtocol>;

// Every variable, in definition order; one that cannot be addressed carries
// the reason in `left_out` and is in no block.
std::vector<ModbusVariable> modbus_variables_from_defs(const std::vector<core::Variable>& defs);

ModbusPoller make_poller(std::vector<ModbusVariable> vars, bool optimize_gaps, bool ignore_slave_id);

// The request of each read block of the poller, in plan order.
std::vector<ModbusBlockRequest> block_requests(const ModbusPoller& poller);

}  // namespace korvidane::io::modbus
