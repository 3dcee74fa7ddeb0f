/*
 * Connects to the block-algorithm service and turns its replies into poll values. connect settles
 * the endpoint and makes one slot per configured variable before it opens the link, and poll then
 * sends one request for the distinct entities of the readable slots. The reply is indexed by
 * entity and key, and convert maps what is found to JSON. Results come out in slot order, with
 * unreadable slots included, and connected_ carries a broken link from poll to is_ok.
 */
#include "io/tessel/session.hpp"

#include <chrono>
#include <cmath>
#include <map>

#include <fmt/core.h>

#include "core/coroutine_frames.hpp"
#include "wcf/contracts/contracts.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::tessel {

namespace asio = boost::asio;
namespace contracts = wcf::contracts;

namespace {

core::IoError step_error(std::string_view step, std::string_view text) {
  return core::IoError::other(fmt::format("TESSEL {}: {}", step, text));
}

// The value of one parameter as the variable shows it.
std::expected<core::JsonValue, std::string> convert(const contracts::ContractValue& v, bool is_bool) {
  static const std::string kUnsupported = "unsupported/empty TESSEL value";
  // A value without a data type counts as 0 and so ends in the default branch as unsupported.
  switch (v.data_type.value_or(0)) {
    // A text parameter without text is a good empty string, whereas a missing number below is an
    // error.
    case 3: return core::JsonValue(v.text_value.value_or(""));
    case 2:
      if (!v.binary_value) return std::unexpected(kUnsupported);
      if (is_bool) return core::JsonValue(*v.binary_value != 0);
      return core::JsonValue(*v.binary_value);
    case 1:
      if (!v.double_value) return std::unexpected(kUnsupported);
      // JSON has no infinity or NaN, so such a reading becomes a good value of null.
      if (!std::isfinite(*v.double_value)) return core::JsonValue(nullptr);
      return core::JsonValue(*v.double_value);
    default: return std::unexpected(kUnsupported);
  }
}

}  // namespace

asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> TesselSession::connect(
    const core::SessionConfig& config, wcf::ClientLimits limits) {
  auto endpoint = block_algo_endpoint(config.connection);
  if (!endpoint) co_return std::unexpected(step_error("config", endpoint.error()));
  std::vector<TesselSlot> slots;
  slots.reserve(config.variables.size());
  bool usable = false;
  // A variable that does not parse still gets a slot holding its error, so poll can report it at
  // its place. One readable variable is enough to go on.
  for (const auto& v : config.variables) {
    TesselSlot slot{std::make_shared<const std::string>(v.name), std::nullopt, {}};
    if (auto e = parse_tessel_address(v)) {
      slot.entry = std::move(*e);
      usable = true;
    } else {
      slot.error = std::move(e.error());
    }
    slots.push_back(std::move(slot));
  }
  if (!usable) co_return std::unexpected(step_error("config", "no variables have an TesselEntityId + TesselKey"));
  auto connection = co_await wcf::ServiceConnection::open(endpoint->host, endpoint->port, endpoint->uri, limits);
  if (!connection) co_return std::unexpected(step_error(connection.error().step, connection.error().text));
  co_return core::ProtocolSessionPtr(new TesselSession(std::move(*endpoint), std::move(*connection), std::move(slots)));
}

asio::awaitable<std::vector<core::PollValue>> TesselSession::poll() {
  const auto start = std::chrono::steady_clock::now();
  std::vector<contracts::Guid> entities;
  for (const auto& s : slots_) {
    if (!s.entry) continue;
    // A linear search keeps the order of first appearance, which a set would lose, and asks for a
    // shared entity once.
    if (std::find(entities.begin(), entities.end(), s.entry->entity) == entities.end())
      entities.push_back(s.entry->entity);
  }
  const auto body = contracts::get_block_data_body(entities);
  static const std::string action = contracts::soap_action(contracts::kBlockAlgoNs, "GetBlockData");
  auto reply = co_await connection_.call(action, body);
  const auto elapsed = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<core::PollValue> out;
  out.reserve(slots_.size());
  if (!reply) {
    // The time is taken as soon as the call returns; a failed call counts as one bad cycle however
    // many variables there are.
    stats_.advance_read(elapsed(), false);
    // A service fault leaves the sequence usable; anything else ends the session.
    if (!reply.error().is_fault() || reply.error().is_sequence_fault()) connected_ = false;
    const std::string text = reply.error().display();
    // A slot without an entry keeps its own address error instead of the call's error, which would
    // hide the real reason.
    for (const auto& s : slots_) out.push_back(core::PollValue::bad(s.name, s.entry ? text : s.error));
    co_return out;
  }
  contracts::debug_dump_response("GetBlockData", reply->events);
  auto records = contracts::block_data_records(reply->events);
  stats_.advance_read(elapsed(), true);
  // The map points into records, so records must stay alive and unchanged until the loop below
  // ends. If an entity comes twice, the later record wins.
  std::map<contracts::Guid, const contracts::BlockData*> by_entity;
  for (const auto& r : records)
    if (r.entity_id) by_entity[*r.entity_id] = &r;
  for (const auto& s : slots_) {
    if (!s.entry) {
      out.push_back(core::PollValue::bad(s.name, s.error));
      continue;
    }
    auto it = by_entity.find(s.entry->entity);
    // Stays null both when the entity is absent and when its block lacks the key, so the two cases
    // share one error.
    const contracts::ContractValue* value = nullptr;
    if (it != by_entity.end()) {
      auto v = it->second->block_in_values.find(s.entry->key);
      if (v != it->second->block_in_values.end()) value = &v->second;
    }
    if (!value) {
      out.push_back(core::PollValue::bad(s.name, "not in GetBlockData response"));
      continue;
    }
    auto converted = convert(*value, s.entry->is_bool);
    out.push_back(converted ? core::PollValue::good(s.name, std::move(*converted))
                            : core::PollValue::bad(s.name, std::move(converted.error())));
  }
  co_return out;
}

asio::awaitable<std::expected<void, core::IoError>> TesselSession::write_pending(std::vector<core::WriteItem>) {
  co_return std::unexpected(
      core::IoError::other("TESSEL write not yet implemented (IBlockAlgoManager.WriteParameters pending)"));
}

}  // namespace korvidane::io::tessel

KV_COROUTINE_FRAMES_END
