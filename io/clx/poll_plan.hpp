#pragma once
// The CLX instance of the core poller: one block per tag, from byte 0 to the
// end of its longest variable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/poller.hpp"
#include "core/split.hpp"
#include "io/clx/cip.hpp"

namespace korvidane::io::clx {

struct ClxPollVar {
  ClxVar v;
  std::string_view name() const { return v.name; }
  std::uint32_t size_in_bits() const { return v.size_in_bits; }
  std::string_view type_name() const { return v.type_name; }
  std::string_view left_out() const { return v.left_out; }
};

struct ClxProtocol : core::VarProtocolBase {
  using Key = std::string;  // the normalised tag text
  using Var = ClxPollVar;

  std::optional<std::pair<Key, core::VarKey>> get_var(std::size_t index, const Var& var) const {
    return std::pair{var.v.tag, core::VarKey{index, 0, var.v.bit.value_or(0)}};
  }
  core::ReqParam get_req_param(const Key&, bool) const { return {8191, 8191}; }
};

using ClxPoller = core::VarPoller<ClxProtocol>;

inline ClxPoller make_clx_poller(const std::vector<ClxVar>& vars) {
  std::vector<ClxPollVar> pv;
  pv.reserve(vars.size());
  for (const ClxVar& v : vars) pv.push_back({v});
  return ClxPoller(ClxProtocol{}, std::move(pv));
}

inline std::string clx_key_label(const std::string& key) { return key; }

}  // namespace korvidane::io::clx
