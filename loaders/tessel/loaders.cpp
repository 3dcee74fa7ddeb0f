/*
 * Answers the loaders' queries for machines, points and variables by asking the services anew on
 * each call. A query copies the stored settings, turns them into an endpoint, fetches the PLC or
 * address records and shapes them into the result; nothing fetched is kept for the next query. The
 * settings are the state shared between calls, and a mutex guards them just while they are stored
 * or copied. Point and variable queries find their PLC through the machine's "plcNo" parameter.
 * Failures travel back as error texts, and a variable query that ends up with no variables is a
 * failure too.
 */
#include "loaders/tessel/loaders.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/coroutine_frames.hpp"
#include "loaders/tessel/modicon_address.hpp"
#include "wcf/nettcp/service_client.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::loaders::tessel {

namespace asio = boost::asio;
namespace contracts = wcf::contracts;

namespace {

// The address entries of the machine's PLC, asked of the services at `endpoint`.
asio::awaitable<std::expected<std::vector<PlcAddress>, std::string>> machine_addresses(
    LoaderEndpoint endpoint, const core::VarMachineDto& machine) {
  // The coroutine starts when it is awaited, so `machine` must still be alive then. The callers
  // hold it by value in their own frames and await at once; keep it that way, or take it by value
  // here.
  auto plc_no = machine_plc_no(machine);
  if (!plc_no) co_return std::unexpected(plc_no.error());
  co_return co_await get_plc_addresses(std::move(endpoint), *plc_no);
}

}  // namespace

std::expected<void, std::string> TesselLoaderBase::set_settings(const core::JsonValue& settings) {
  std::lock_guard lock(mutex_);
  // Nothing is checked here: a missing hostname or a bad port comes to light in the next query.
  settings_ = settings;
  return {};
}

// Returns a copy so that the lock is released before a query first suspends. A query already
// running keeps the settings it started with when set_settings is called meanwhile.
core::JsonValue TesselLoaderBase::settings_copy() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// ---- tessel-online -----------------------------------------------------------

asio::awaitable<std::expected<std::vector<core::VarMachineDto>, std::string>> TesselOnlineLoader::get_machines() {
  auto endpoint = loader_endpoint(settings_copy());
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto plcs = co_await get_plc(*endpoint);
  if (!plcs) co_return std::unexpected(plcs.error());
  // Machines get the services' host as their hostname here, whereas the Modicon loader gives the
  // PLC's own IPAddressA.
  co_return machines_of(*plcs, [&](const PlcRecord&) { return endpoint->host; });
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> TesselOnlineLoader::get_points(
    core::VarMachineDto machine) {
  auto endpoint = loader_endpoint(settings_copy());
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto addresses = co_await machine_addresses(*endpoint, machine);
  if (!addresses) co_return std::unexpected(addresses.error());
  co_return points_of(*addresses);
}

asio::awaitable<std::expected<core::LoadVariablesResult, std::string>> TesselOnlineLoader::get_variables(
    core::VarMachineDto machine, std::vector<std::string> points) {
  auto endpoint = loader_endpoint(settings_copy());
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto addresses = co_await machine_addresses(*endpoint, machine);
  if (!addresses) co_return std::unexpected(addresses.error());

  const std::set<std::string> selected(points.begin(), points.end());
  // The first map picks the entity to ask for by point, the second finds the point's name again
  // from the entity in the reply. If a pointcode occurs twice, the later entity id is the one
  // asked for: P1 with E1 and then P1 with E2 requests E2.
  std::map<std::string, contracts::Guid> point_entity;
  std::map<contracts::Guid, std::string> entity_point;
  for (const auto& a : *addresses) {
    if (!a.pointcode || !a.entity_id || !selected.contains(*a.pointcode)) continue;
    point_entity[*a.pointcode] = *a.entity_id;
    entity_point[*a.entity_id] = *a.pointcode;
  }
  std::vector<contracts::Guid> entities;
  for (const auto& [point, entity] : point_entity) entities.push_back(entity);
  // Stops before connecting, as there would be nothing to ask for.
  if (entities.empty()) co_return std::unexpected("none of the selected points resolved to an entity");

  auto client = co_await wcf::TesselClient::connect(endpoint->host, endpoint->port,
                                                    std::string(contracts::kBlockAlgoPath), endpoint->port_is_default);
  if (!client) co_return std::unexpected(client.error());
  const auto action = contracts::soap_action(contracts::kBlockAlgoNs, "GetBlockData");
  const auto body = contracts::get_block_data_body(entities);
  std::vector<contracts::BlockData> records;
  // A reply can be valid and still carry no values, so the same request is repeated on the same
  // connection. One record with values ends the loop, even if other points have none yet. With 30
  // attempts and 1000 ms between them, the waits add up to 29 seconds at most, plus the time of
  // the calls.
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto reply = co_await client->call(action, body);
    if (!reply) {
      // The early return has to close the connection itself, because the close after the loop is
      // not reached.
      co_await client->close();
      co_return std::unexpected(fmt::format("GetBlockData: {}", reply.error().display()));
    }
    contracts::debug_dump_response("GetBlockData", reply->events);
    records = contracts::block_data_records(reply->events);
    const bool any = std::any_of(records.begin(), records.end(),
                                 [](const contracts::BlockData& b) { return !b.block_in_values.empty(); });
    // Leaves before the wait on the last attempt, so no time is spent when no further request
    // follows.
    if (any || attempt == attempts) break;
    // Waits on the coroutine's own executor, which suspends this query without blocking the
    // thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, retry_wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_await client->close();

  core::LoadVariablesResult result;
  for (const auto& r : records) {
    if (!r.entity_id || r.block_in_values.empty()) continue;
    auto named = entity_point.find(*r.entity_id);
    // An entity that was not among the selected points is named by its id, so its values are still
    // listed.
    const std::string point = named != entity_point.end() ? named->second : contracts::guid_text(*r.entity_id);
    // Sorts pointers to the keys, without copying them, to give the variables a fixed order. The
    // comparison is byte-wise, so "10" comes before "2". The pointers stay valid because the
    // record is not changed in the loop.
    std::vector<const std::string*> keys;
    for (const auto& [key, value] : r.block_in_values) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const auto* key : keys) {
      const auto& value = r.block_in_values.at(*key);
      core::VariableDef v;
      v.name = fmt::format("{}.{}", point, *key);
      // A missing type counts as -1 and ends up as "int", like other codes than 1 and 3.
      const auto type = value.data_type.value_or(-1);
      v.type_name = type == 3 ? "string" : type == 1 ? "double" : "int";
      v.size_in_bits = 0;
      // Missing write rights count as 0, which makes the variable read-only.
      v.write = value.write_rights.value_or(0) > 0;
      // Point and key are also stored apart, since a name such as "A.B.C" does not tell where the
      // point ends and the key begins.
      v.parameters["TesselEntityId"] = contracts::guid_text(*r.entity_id);
      v.parameters["TesselKey"] = *key;
      v.parameters["TesselPoint"] = point;
      result.variables.push_back(std::move(v));
    }
  }
  if (result.variables.empty())
    co_return std::unexpected(
        "selected points returned no block values (values appear after a few cycles — try again)");
  co_return result;
}

// ---- modicon-modbus-online ------------------------------------------------------

std::expected<LoaderEndpoint, std::string> ModiconModbusOnlineLoader::modicon_endpoint() const {
  // loader_settings reads the hostname alone, so a "port" in the settings has no effect on this
  // loader. An override also clears port_is_default, whatever its number.
  auto endpoint = loader_settings(settings_copy());
  if (endpoint && port_override) endpoint->port = *port_override, endpoint->port_is_default = false;
  return endpoint;
}

asio::awaitable<std::expected<std::vector<core::VarMachineDto>, std::string>>
ModiconModbusOnlineLoader::get_machines() {
  auto endpoint = modicon_endpoint();
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto plcs = co_await get_plc(*endpoint);
  if (!plcs) co_return std::unexpected(plcs.error());
  // A PLC without an address gets an empty hostname and is not dropped; modicon_variables then
  // leaves "commNetHostname" out.
  co_return machines_of(*plcs, [](const PlcRecord& p) { return p.ip_address_a.value_or(""); });
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> ModiconModbusOnlineLoader::get_points(
    core::VarMachineDto machine) {
  auto endpoint = modicon_endpoint();
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto addresses = co_await machine_addresses(*endpoint, machine);
  if (!addresses) co_return std::unexpected(addresses.error());
  co_return points_of(*addresses);
}

// Works on address entries already fetched and does no input or output, so it can be tested
// without services. The variables follow the order of the entries, and a pointcode with two usable
// entries gives two variables.
core::LoadVariablesResult modicon_variables(const std::vector<PlcAddress>& addresses,
                                            const std::vector<std::string>& points, const std::string& hostname) {
  const std::set<std::string> selected(points.begin(), points.end());
  core::LoadVariablesResult result;
  core::JsonValue warnings = core::JsonValue::array();
  for (const auto& a : addresses) {
    if (!a.pointcode || a.pointcode->empty() || !selected.contains(*a.pointcode)) continue;
    // The first element that names an address: a text, or a converted register.
    const contracts::AddressSpec* chosen = nullptr;
    const char* chosen_name = "";
    const std::pair<const char*, const std::optional<contracts::AddressSpec>*> candidates[] = {
        {"InputAddress", &a.input_address}, {"OutputAddress1", &a.output_address1}, {"BlockAddress", &a.block_address}};
    // Tries the input address first, then the output, then the block address, and settles on the
    // first that holds something. Blank text without a positive register moves on to the next.
    // Text that cannot be parsed does not: InputAddress "abc" leads to a warning even if
    // OutputAddress1 holds "400101".
    for (const auto& [name, spec] : candidates) {
      if (!*spec) continue;
      const auto& s = **spec;
      const bool has_text = s.address && s.address->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
      if (has_text || (s.converted_register && *s.converted_register > 0)) {
        chosen = &s;
        chosen_name = name;
        break;
      }
    }
    if (!chosen) continue;
    auto placement = modbus_placement(*chosen);
    // A bad address costs just this entry; the reason goes into the warnings and the other points
    // still load.
    if (!placement) {
      warnings.push_back({{"point", *a.pointcode},
                          {"element", chosen_name},
                          {"value", chosen->address.value_or("")},
                          {"problem", placement.error()}});
      continue;
    }
    core::VariableDef v;
    v.name = *a.pointcode;
    v.type_name = placement->type_name;
    v.size_in_bits = placement->size_in_bits;
    v.write = false;
    v.comment = fmt::format("Modicon {}", chosen->address.value_or(""));
    v.parameters["ModbusArea"] = placement->area;
    v.parameters["ModbusAddress"] = std::to_string(placement->address);
    v.parameters["ModbusBit"] = "0";
    v.parameters["ModbusSlaveId"] = "1";
    result.variables.push_back(std::move(v));
  }
  // Set to an object up front, so the metadata is {} and not null when there is neither a hostname
  // nor a warning.
  result.metadata = core::JsonValue::object();
  if (!hostname.empty()) result.metadata["commNetHostname"] = hostname;
  if (!warnings.empty()) result.metadata["warnings"] = std::move(warnings);
  return result;
}

asio::awaitable<std::expected<core::LoadVariablesResult, std::string>> ModiconModbusOnlineLoader::get_variables(
    core::VarMachineDto machine, std::vector<std::string> points) {
  auto endpoint = modicon_endpoint();
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto addresses = co_await machine_addresses(*endpoint, machine);
  if (!addresses) co_return std::unexpected(addresses.error());
  auto result = modicon_variables(*addresses, points, machine.hostname);
  if (result.variables.empty()) co_return std::unexpected("selected points produced no Modbus addresses");
  co_return result;
}

}  // namespace korvidane::loaders::tessel

KV_COROUTINE_FRAMES_END
