/*
 * Tells the core poller how data-table variables map to byte ranges of a file and how those ranges
 * become requests, with reads widened to whole elements and writes split separately.
 */
#include "io/abx/poll_plan.hpp"

namespace korvidane::io::abx {

std::string key_label(const AbxFileKey& key) { return file_label(key.type, key.number); }

std::optional<std::pair<AbxFileKey, core::VarKey>> AbxProtocol::get_var(std::size_t index, const Var& var) const {
  // A bit past the first byte (B3/20) is placed in the byte that holds it.
  const DataTableAddress& a = var.a;
  // For B3/20 this gives byte 2, bit 4.
  return std::pair{AbxFileKey{a.file_type, a.file_number},
                   core::VarKey{index, a.byte_offset + a.bit / 8, static_cast<std::uint8_t>(a.bit % 8)}};
}

namespace {

// Forwards placement and limits but not align_request or strict_split, so AbxProtocol's widening
// to whole elements does not apply to write blocks.
struct AbxWriteProtocol : core::VarProtocolBase {
  using Key = AbxFileKey;
  using Var = AbxPollVar;
  std::optional<std::pair<Key, core::VarKey>> get_var(std::size_t index, const Var& var) const {
    return AbxProtocol{}.get_var(index, var);
  }
  core::ReqParam get_req_param(const Key& key, bool write) const { return AbxProtocol{}.get_req_param(key, write); }
};

}  // namespace

bool AbxProtocol::strict_split(const Key& key, std::span<const core::VarKey> keys, std::span<const Var> vars,
                               bool write, std::vector<core::VarRequest<Key>>& out) const {
  // For reads, false leaves the split to the caller, with out untouched.
  if (!write) return false;
  core::gap_split(AbxWriteProtocol{}, key, keys, vars, true, out);
  return true;
}

core::VarRequest<AbxFileKey> AbxProtocol::align_request(core::VarRequest<AbxFileKey> req) const {
  const std::uint64_t e = element_size(req.key.type);
  // The end is taken before start moves back. With 4-byte elements, start 6 and length 5 become
  // start 4 and length 8.
  const std::uint64_t end = req.start + req.len;
  req.start -= req.start % e;
  std::uint64_t len = (end + e - 1) / e * e - req.start;
  if (len > 240) len = 240 - 240 % e;
  // An element larger than 240 bytes makes the cap 0, so one whole element is requested.
  if (len < e) len = e;
  req.len = len;
  return req;
}

AbxPoller make_poller(std::vector<DataTableAddress> vars) {
  std::vector<AbxPollVar> pv;
  pv.reserve(vars.size());
  for (auto& v : vars) pv.push_back({std::move(v)});
  return AbxPoller(AbxProtocol{}, std::move(pv));
}

}  // namespace korvidane::io::abx
