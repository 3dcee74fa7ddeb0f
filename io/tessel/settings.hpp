#pragma once
// What a TESSEL connection reads from its settings and variables before any
// link is opened: the endpoint of the block-algorithm service and the read list.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/variable.hpp"
#include "wcf/contracts/contracts.hpp"

namespace korvidane::io::tessel {

struct Endpoint {
  std::string host;
  std::uint16_t port = 808;
  std::string uri;  // the via and To of every message
};

// `hostname` (default "127.0.0.1", blanks trimmed) and `port` (default 808,
// which the URI leaves out) of the transport settings; a present but unusable
// value is an error naming the setting.
std::expected<Endpoint, std::string> block_algo_endpoint(const core::JsonValue& connection);

// One variable the session reads.
struct TesselReadEntry {
  std::string name;
  std::string key;  // exactly as given
  wcf::contracts::Guid entity;
  bool is_bool = false;
};

// A variable's read entry, or the reason it has none.
std::expected<TesselReadEntry, std::string> parse_tessel_address(const core::Variable& variable);

}  // namespace korvidane::io::tessel
