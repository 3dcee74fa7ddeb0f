/*
 * Supplies the hooks through which the core poller plans Modbus traffic, and builds that poller.
 * get_var places a variable under a unit id and area, with a byte and bit offset in the image;
 * strict_split cuts such a group into request blocks, and align_request widens register blocks to
 * whole registers. block_requests then turns the poller's read plan into Modbus requests.
 */
#include "io/modbus/poll_plan.hpp"

#include <fmt/format.h>

namespace korvidane::io::modbus {

std::string key_label(const ModbusKey& key) { return fmt::format("S{} {}", key.slave, area_name(key.area)); }

std::optional<std::pair<ModbusKey, core::VarKey>> ModbusProtocol::get_var(std::size_t index, const Var& var) const {
  // With unit ids ignored, variables of different slaves fall under slave 0 and so share groups
  // and blocks.
  auto place = image_place(var.v);
  return std::pair{ModbusKey{ignore_slave_id ? std::uint8_t{0} : var.v.slave, var.v.area},
                   core::VarKey{index, place.offset, place.bit}};
}

core::ReqParam ModbusProtocol::get_req_param(const Key& key, bool write) const {
  if (!write) return is_bit_area(key.area) ? core::ReqParam{250, 100} : core::ReqParam{250, 10};
  switch (key.area) {
    case ModbusArea::Coil: return {125, 8};
    case ModbusArea::HoldingRegister: return {100, 2};
    default: return {250, 10};
  }
}

bool ModbusProtocol::strict_split(const Key& key, std::span<const core::VarKey> keys, std::span<const Var> vars,
                                  bool write, std::vector<core::VarRequest<Key>>& out) const {
  ModbusGroup g{key.slave, key.area, {}};
  g.entries.reserve(keys.size());
  // The index travels with each entry, so a variable in a finished block can be traced back to
  // vars.
  for (const auto& k : keys) g.entries.push_back({k.index, k.offset, k.bit});
  std::vector<ModbusBlock> blocks;
  split_group(
      blocks, g, [&](std::size_t i) { return vars[i].v.size_in_bits; }, optimize_gaps,
      write ? SplitPurpose::Write : SplitPurpose::Read);
  for (auto& b : blocks) {
    core::VarRequest<Key> r{key, {}, b.start, b.length};
    r.vars.reserve(b.entries.size());
    for (const auto& e : b.entries) r.vars.push_back({e.index, e.offset, e.bit});
    out.push_back(std::move(r));
  }
  return true;
}

core::VarRequest<ModbusKey> ModbusProtocol::align_request(core::VarRequest<Key> req) const {
  if (is_bit_area(req.key.area)) return req;
  // Registers are two bytes wide: start 3 with length 2 becomes start 2 with length 3 here, then
  // length 4 below, which still covers bytes 3 and 4.
  if (req.start % 2) {
    --req.start;
    ++req.len;
  }
  if (req.len % 2) ++req.len;
  return req;
}

std::vector<ModbusVariable> modbus_variables_from_defs(const std::vector<core::Variable>& defs) {
  return core::addresses_keeping_left_out<ModbusVariable>(defs, [](const core::Variable& d) {
    return parse_modbus_address(d.name, d.type_name, d.size_in_bits, d.parameters);
  });
}

ModbusPoller make_poller(std::vector<ModbusVariable> vars, bool optimize_gaps, bool ignore_slave_id) {
  ModbusProtocol p;
  p.optimize_gaps = optimize_gaps;
  p.ignore_slave_id = ignore_slave_id;
  std::vector<ModbusPollVar> pv;
  pv.reserve(vars.size());
  for (auto& v : vars) pv.push_back({std::move(v)});
  return ModbusPoller(p, std::move(pv));
}

std::vector<ModbusBlockRequest> block_requests(const ModbusPoller& poller) {
  std::vector<ModbusBlockRequest> out;
  // Request b belongs to read block b; callers pair results with blocks by this position.
  for (const auto& r : poller.read_requests()) {
    ModbusBlock b;
    b.slave = r.key.slave;
    b.area = r.key.area;
    b.start = r.start;
    b.length = r.len;
    out.push_back(block_request(b));
  }
  return out;
}

}  // namespace korvidane::io::modbus
