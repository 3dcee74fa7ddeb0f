#pragma once
// The ABx instance of the core poller: blocks per data-table file, at most
// 240 bytes, read as whole elements.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/poller.hpp"
#include "core/split.hpp"
#include "io/abx/address.hpp"

namespace korvidane::io::abx {

struct AbxFileKey {
  PcccFileType type = PcccFileType::N;
  std::uint16_t number = 0;
  bool operator==(const AbxFileKey&) const = default;
};

// "N7"
std::string key_label(const AbxFileKey& key);

struct AbxPollVar {
  DataTableAddress a;
  std::string_view name() const { return a.name; }
  std::uint32_t size_in_bits() const { return a.size_in_bits; }
  std::string_view type_name() const { return a.type_name; }
  std::string_view left_out() const { return a.left_out; }
};

struct AbxProtocol : core::VarProtocolBase {
  using Key = AbxFileKey;
  using Var = AbxPollVar;

  std::optional<std::pair<Key, core::VarKey>> get_var(std::size_t index, const Var& var) const;
  core::ReqParam get_req_param(const Key&, bool) const { return {240, 16}; }
  // Write blocks keep the written bytes' own range (the client addresses
  // words, and cuts a long block into commands itself).
  bool strict_split(const Key& key, std::span<const core::VarKey> keys, std::span<const Var> vars, bool write,
                    std::vector<core::VarRequest<Key>>& out) const;
  // Read blocks become whole elements, capped at 240 bytes.
  core::VarRequest<Key> align_request(core::VarRequest<Key> req) const;
  core::Endian default_endian() const { return core::Endian::Little; }
};

using AbxPoller = core::VarPoller<AbxProtocol>;

AbxPoller make_poller(std::vector<DataTableAddress> vars);

}  // namespace korvidane::io::abx
