#pragma once
// What the two online loaders over the Tessel services share: the endpoint
// from their settings, a machine's plcNo, and the PLC and address queries of
// the configuration services with the records they answer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/loader.hpp"
#include "wcf/contracts/contracts.hpp"

namespace korvidane::loaders::tessel {

struct LoaderEndpoint {
  std::string host;
  std::uint16_t port = 808;
  bool port_is_default = true;  // the URI leaves the port out
};

// `hostname` trimmed; missing, not a text or blank fails with the hostname message.
std::expected<std::string, std::string> settings_hostname(const core::JsonValue& settings);
// The Tessel loader's endpoint: `port` of the settings (default 808).
std::expected<LoaderEndpoint, std::string> loader_endpoint(const core::JsonValue& settings);
// The Modicon loader's endpoint: always port 808.
std::expected<LoaderEndpoint, std::string> loader_settings(const core::JsonValue& settings);

std::expected<std::int32_t, std::string> machine_plc_no(const core::VarMachineDto& machine);

struct PlcRecord {
  std::optional<std::string> designation;
  std::optional<std::int32_t> plc_no;
  std::optional<wcf::contracts::Guid> plc_id;
  std::optional<std::int32_t> plc_type;
  std::optional<std::string> ip_address_a;
  std::optional<std::string> ip_address_b;
  std::optional<std::int32_t> poll_period;
  std::optional<bool> active;
  std::optional<std::string> system;
};

struct PlcAddress {
  std::optional<wcf::contracts::Guid> entity_id;
  std::optional<std::string> pointcode;
  std::optional<bool> is_analog;
  std::optional<std::int32_t> plc_no;
  std::optional<wcf::contracts::AddressSpec> input_address;
  std::optional<wcf::contracts::AddressSpec> output_address1;
  std::optional<wcf::contracts::AddressSpec> output_address2;
  std::optional<wcf::contracts::AddressSpec> block_address;
};

// The records of a reply's events (the result element of the operation).
std::vector<PlcRecord> plc_records(wcf::contracts::Events reply);
std::vector<PlcAddress> plc_addresses(wcf::contracts::Events reply);

std::vector<std::uint8_t> get_plc_body();
std::vector<std::uint8_t> get_plc_addresses_body(std::int32_t plc_no);

boost::asio::awaitable<std::expected<std::vector<PlcRecord>, std::string>> get_plc(LoaderEndpoint endpoint);
boost::asio::awaitable<std::expected<std::vector<PlcAddress>, std::string>> get_plc_addresses(LoaderEndpoint endpoint,
                                                                                              std::int32_t plc_no);

// Machines of the PLC records that carry a PLCNo; `hostname_of` gives each one's hostname.
template <class HostnameOf>
std::vector<core::VarMachineDto> machines_of(const std::vector<PlcRecord>& plcs, HostnameOf hostname_of) {
  std::vector<core::VarMachineDto> out;
  for (const auto& p : plcs) {
    if (!p.plc_no) continue;
    core::VarMachineDto m;
    const std::string no = std::to_string(*p.plc_no);
    m.name = p.designation && !p.designation->empty() ? *p.designation : no;
    m.hostname = hostname_of(p);
    m.parameters["plcNo"] = no;
    out.push_back(std::move(m));
  }
  return out;
}

// The distinct non-empty Pointcodes, sorted by their bytes.
std::vector<std::string> points_of(const std::vector<PlcAddress>& addresses);

}  // namespace korvidane::loaders::tessel
