/*
 * Serves polls and writes over one connected OPC UA client. Without subscribing, a poll sends
 * prepared Reads; with it, the first poll sets up a subscription and later ones send a Publish,
 * which updates slots holding the last known values. The position in nodes_ ties everything
 * together: it is the index of the poll result, of the slot, and the client handle given to the
 * server. Values that are read also teach the session each variable's type, which write_pending
 * uses to convert JSON. A variable with an error of its own is left out of requests but still gets
 * a bad result.
 */
#include "io/opc-ua/opcua_session.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/write_batch.hpp"
#include "io/opc-ua/status.hpp"

namespace korvidane::io::opcua {

namespace asio = boost::asio;
using core::PollValue;

namespace {

// The steady clock has no meaningful zero, so only differences between two calls are of use; a
// change of the system time does not disturb them.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// std::get throws when v holds something else, so callers test for Unsupported first.
std::string unsupported_text(const Variant& v) {
  return fmt::format("unsupported Variant built-in type id {}", std::get<Unsupported>(v.value).type_id);
}

// A result set in place: the name is shared again only when it differs, a
// text keeps the room of the one before.
void set_good(PollValue& o, const core::SharedName& name, core::JsonValue value) {
  if (o.name != name) o.name = name;
  o.value = std::move(value);
  o.ok = true;
  o.error.clear();
  o.repeated = false;
}

void set_bad(PollValue& o, const core::SharedName& name, std::string_view error) {
  if (o.name != name) o.name = name;
  // The old value is cleared because the entry may come from an earlier poll, and a bad result
  // must not carry a stale one.
  o.value = nullptr;
  o.ok = false;
  o.error.assign(error);
  o.repeated = false;
}

}  // namespace

OpcUaSession::OpcUaSession(OpcUaClient client, std::vector<NodeVar> nodes, bool subscribe,
                           double publishing_interval_ms, asio::any_io_executor executor)
    : client_(std::move(client)),
      nodes_(std::move(nodes)),
      subscribe_(subscribe),
      publishing_interval_ms_(publishing_interval_ms),
      executor_(std::move(executor)) {}

OpcUaSession::~OpcUaSession() {
  // No goodbye is tried when the channel is gone or has failed, or when there is no executor to
  // run it on.
  if (client_.channel && client_.channel->is_ok() && executor_)
    // Left to itself: a goodbye to the server on a link nobody reads any more;
    // whatever ends it, the session is gone and nothing waits for it.
    asio::co_spawn(executor_, close_client(std::move(client_)), asio::detached);
}

asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> OpcUaSession::build(
    core::CommPtr comm, const core::SessionConfig& config, std::shared_ptr<ClientTrust> trust) {
  // A variable with a bad node does not fail the build: its error travels in NodeVar, and
  // left_out() and the polls report it.
  auto settings = read_connect_settings(config);
  settings.trust = std::move(trust);
  auto nodes = to_node_var(config.variables);
  auto client = co_await connect_client(std::move(comm), settings, "Korvidane");
  if (!client) co_return std::unexpected(client.error().to_io_error());
  // The destructor is no coroutine and cannot ask for an executor, so the session keeps this one
  // to start the closing task on.
  auto executor = co_await asio::this_coro::executor;
  co_return std::make_unique<OpcUaSession>(std::move(*client), std::move(nodes), settings.subscribe,
                                           settings.publishing_interval_ms, executor);
}

std::vector<core::LeftOutVariable> OpcUaSession::left_out() const {
  std::vector<core::LeftOutVariable> out;
  for (const auto& n : nodes_)
    if (!n.error.empty()) out.push_back(core::LeftOutVariable{*n.name, n.error});
  return out;
}

std::vector<PollValue> OpcUaSession::all_failed(const std::string& text) const {
  std::vector<PollValue> out;
  out.reserve(nodes_.size());
  // A variable's own error wins over the shared text, so its real reason stays visible while the
  // link is down.
  for (const auto& n : nodes_) out.push_back(PollValue::bad(n.name, n.error.empty() ? text : n.error));
  return out;
}

asio::awaitable<std::vector<PollValue>> OpcUaSession::poll() {
  if (nodes_.empty()) co_return std::vector<PollValue>{};
  if (subscribe_) {
    // The subscription is missing on the first poll, after a failed setup and after it was
    // dropped; in each case the next poll sets it up anew.
    if (!subscription_) co_return co_await init_subscription();
    co_return co_await poll_subscription();
  }
  co_return co_await poll_read();
}

asio::awaitable<std::vector<PollValue>> OpcUaSession::poll_read() {
  // The nodes and the requests that read them stay the same from poll to poll: made once.
  const std::size_t capacity = client_.channel->max_request_size(encoding_id::ReadRequest);
  // The prepared requests were cut for one capacity, so a channel with another request size needs
  // them made again.
  if (!read_requests_ || read_requests_->capacity != capacity) {
    std::vector<NodeId> ids;
    // Values come back in the order of ids, which skips variables with an error, so read_index_
    // leads from a value to its variable. With three variables and an error on the second it is
    // {0, 2}, and value 1 goes to result 2.
    read_index_.clear();
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].error.empty()) {
        ids.push_back(nodes_[i].node);
        read_index_.push_back(i);
      }
    read_requests_ = prepare_read(client_.session.authentication_token, ids, capacity);
  }
  const auto& index = read_index_;
  // The vector of an earlier poll, given back by the engine: its names, texts
  // and JSON values are assigned in place.
  std::vector<PollValue> out = std::move(spare_);
  spare_.clear();
  // The returned vector may have any size and old contents. Variables with an error are filled
  // just below and the others after the Read, so no earlier result is left in place.
  out.resize(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (!nodes_[i].error.empty()) set_bad(out[i], nodes_[i].name, nodes_[i].error);
  // With nothing to read no request is sent and the statistics stay untouched.
  if (index.empty()) co_return out;
  double start = now_ms();
  auto read = co_await read_values(*client_.channel, *read_requests_, values_);
  if (!read) {
    stats_.advance_read(now_ms() - start, false);
    co_return all_failed(read.error().to_io_error().display());
  }
  stats_.advance_read(now_ms() - start, true);
  for (std::size_t k = 0; k < index.size(); ++k) {
    auto& node = nodes_[index[k]];
    PollValue& o = out[index[k]];
    // The server may return fewer values than were asked for, so the index is checked before the
    // value.
    if (k >= values_.size() || !values_[k]) {
      set_bad(o, node.name, "no value returned by the server");
      continue;
    }
    const DataValue& d = *values_[k];
    if (!status_is_good(d.status)) {
      set_bad(o, node.name, status_name(d.status));
    } else if (std::holds_alternative<Unsupported>(d.value.value)) {
      set_bad(o, node.name, unsupported_text(d.value));
    } else {
      // The type is kept from poll to poll and lets write_pending encode a JSON value as the
      // server's own type.
      if (auto t = variant_type_id(d.value)) {
        node.type_known = true;
        node.type = *t;
      }
      set_good(o, node.name, variant_to_json(d.value));
    }
  }
  co_return out;
}

// Creates the subscription, then its monitored items, then reads first values. The state is stored
// only at the end, so a failure in either of the first two steps leaves subscription_ empty and
// the next poll starts over.
asio::awaitable<std::vector<PollValue>> OpcUaSession::init_subscription() {
  double start = now_ms();
  auto& ch = *client_.channel;
  const auto& token = client_.session.authentication_token;
  auto created = co_await create_subscription(ch, token, publishing_interval_ms_);
  if (!created) {
    stats_.advance_read(now_ms() - start, false);
    co_return all_failed(created.error().to_io_error().display());
  }
  std::vector<std::pair<std::uint32_t, NodeId>> items;
  std::vector<NodeId> ids;
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].error.empty()) {
      // The client handle is the position in nodes_, so a change notification can index its slot
      // directly, even when variables in between were skipped.
      items.emplace_back(static_cast<std::uint32_t>(i), nodes_[i].node);
      ids.push_back(nodes_[i].node);
    }
  std::vector<MonitoredItemResult> results;
  if (!items.empty()) {
    auto monitored = co_await create_monitored_items(ch, token, created->subscription_id, items);
    if (!monitored) {
      stats_.advance_read(now_ms() - start, false);
      co_return all_failed(monitored.error().to_io_error().display());
    }
    results = std::move(*monitored);
  }
  std::vector<std::optional<DataValue>> initial;
  if (!ids.empty()) {
    // A failed Read is not an error here: the slots stay without a value and report "no value yet"
    // until a Publish brings one.
    if (auto values = co_await read_values(ch, token, ids)) initial = std::move(*values);
  }
  SubscriptionState state;
  state.subscription_id = created->subscription_id;
  state.slots.resize(nodes_.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    auto& slot = state.slots[items[k].first];
    // A missing result counts as not created. The slot may still get a first value below, but the
    // snapshot tests created before it looks at the value.
    slot.created = k < results.size() && status_is_good(results[k].status);
    if (k < initial.size() && initial[k]) {
      slot.value = initial[k]->value;
      slot.status = initial[k]->status;
      slot.has_value = true;
      if (auto t = variant_type_id(slot.value)) {
        nodes_[items[k].first].type_known = true;
        nodes_[items[k].first].type = *t;
      }
    }
  }
  // The server answers a Publish at the latest after its keep-alive time.
  double interval =
      created->revised_publishing_interval > 0 ? created->revised_publishing_interval : publishing_interval_ms_;
  // A count of 0 is taken as 1, so the wait covers at least two intervals.
  double keep_alive = std::max<std::uint32_t>(created->revised_max_keep_alive_count, 1);
  // An interval of 500 ms and a count of 10 give 500 * 11 = 5500 ms, plus kRequestLimit. The cap
  // of one hour applies before the conversion to an integer, which keeps large server figures in
  // range.
  state.publish_limit =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::min(interval * (keep_alive + 1), 3600000.0))) +
      kRequestLimit;
  subscription_ = std::move(state);
  stats_.advance_read(now_ms() - start, true);
  co_return snapshot_poll_values();
}

asio::awaitable<std::vector<PollValue>> OpcUaSession::poll_subscription() {
  // Sends a copy: the pending list is cleared only after a successful Publish, so after a failure
  // the same acknowledgements go out again.
  auto acks = subscription_->pending_acks;
  double start = now_ms();
  auto r = co_await publish(*client_.channel, client_.session.authentication_token, acks, subscription_->publish_limit);
  if (!r) {
    stats_.advance_read(now_ms() - start, false);
    // Errors other than the two below keep the subscription with its slots, and the next poll
    // simply publishes again.
    auto code = r.error().code();
    // The server no longer knows the subscription: make it again next poll.
    if (r.error().kind() == OpcUaError::Kind::ServiceFault &&
        (code == status::BadNoSubscription || code == status::BadSubscriptionIdInvalid))
      subscription_.reset();
    co_return all_failed(r.error().to_io_error().display());
  }
  stats_.advance_read(now_ms() - start, true);
  auto& sub = *subscription_;
  sub.pending_acks.clear();
  for (const auto& c : r->changes) {
    // The handle comes from the server, so it is checked before it indexes a slot.
    if (c.client_handle >= sub.slots.size()) continue;
    // Variables without a change keep their last value; if a handle appears twice, the later entry
    // wins.
    auto& slot = sub.slots[c.client_handle];
    slot.value = c.value.value;
    slot.status = c.value.status;
    slot.has_value = true;
  }
  // Only a response with a data change is acknowledged, and that acknowledgement travels with the
  // next Publish.
  if (r->has_data_change) sub.pending_acks.push_back({sub.subscription_id, r->sequence_number});
  // The snapshot reads subscription_, so it must be taken before the reset below; otherwise the
  // last values would be lost as "no snapshot slot".
  auto out = snapshot_poll_values();
  if (r->subscription_ended) subscription_.reset();
  co_return out;
}

std::vector<PollValue> OpcUaSession::snapshot_poll_values() const {
  std::vector<PollValue> out;
  out.reserve(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const auto& n = nodes_[i];
    if (!n.error.empty()) {
      out.push_back(PollValue::bad(n.name, n.error));
      continue;
    }
    if (!subscription_ || i >= subscription_->slots.size()) {
      out.push_back(PollValue::bad(n.name, "no snapshot slot"));
      continue;
    }
    const auto& s = subscription_->slots[i];
    // The order of these tests decides which reason is shown: a bad status hides an unsupported
    // type, and only a good, supported value is converted to JSON.
    if (!s.created)
      out.push_back(PollValue::bad(n.name, "monitored item not created"));
    else if (s.has_value && !status_is_good(s.status))
      out.push_back(PollValue::bad(n.name, status_name(s.status)));
    else if (s.has_value && std::holds_alternative<Unsupported>(s.value.value))
      out.push_back(PollValue::bad(n.name, unsupported_text(s.value)));
    else if (s.has_value)
      out.push_back(PollValue::good(n.name, variant_to_json(s.value)));
    else
      out.push_back(PollValue::bad(n.name, "no value yet"));
  }
  return out;
}

// Works in two passes: all items are looked up and converted first, then sent together. One
// unknown name or unconvertible value therefore keeps the whole batch from the server.
asio::awaitable<std::expected<void, core::IoError>> OpcUaSession::write_pending(std::vector<core::WriteItem> items) {
  std::vector<WriteValue> values;
  std::vector<std::string> names;
  // A write that cannot be put into the request stops the batch before
  // anything is sent.
  const auto stopped_at = [&](const std::string& name, const core::IoError& error) {
    return std::unexpected(core::stopped_before_sending(items, name, error));
  };
  for (const auto& item : items) {
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const NodeVar& n) { return *n.name == item.name; });
    if (it == nodes_.end())
      co_return stopped_at(item.name, core::IoError::other(fmt::format("unknown variable \"{}\"", item.name)));
    if (!it->error.empty()) co_return stopped_at(item.name, core::IoError::other(it->error));
    // Until a good value has been read the type is unknown, and the conversion is told so through
    // type_known.
    auto v = json_to_variant(item.value, it->type_known, it->type);
    if (!v) co_return stopped_at(item.name, v.error().to_io_error());
    values.push_back(WriteValue{it->node, std::move(*v)});
    // names runs parallel to values, so result i of the server belongs to names[i].
    names.push_back(item.name);
  }
  if (values.empty()) co_return std::expected<void, core::IoError>{};
  double start = now_ms();
  auto results = co_await write_values(*client_.channel, client_.session.authentication_token, values);
  // The call failed as a whole, so there is no status for a single write and every name gets the
  // same error.
  if (!results) {
    stats_.advance_write(now_ms() - start, false);
    core::IoError error = results.error().to_io_error();
    core::WriteBatchParts parts;
    parts.failed_together(std::move(names), error.display());
    co_return std::unexpected(error.with_write_parts(parts.take()));
  }
  // The server answers each write with its own status: the batch fails with
  // the first refusal, and every write is told apart.
  core::WriteBatchParts parts;
  std::optional<core::IoError> first;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string why;
    if (i >= results->size()) {
      why = fmt::format("write \"{}\" failed: no result from the server", names[i]);
    } else if (const std::uint32_t code = (*results)[i]; !status_is_good(code)) {
      why = fmt::format("write \"{}\" failed: {} (0x{:08X})", names[i], status_name(code), code);
    } else {
      parts.written(names[i]);
      continue;
    }
    // The text is copied here and moved on the next line, so these two steps must keep their
    // order.
    if (!first) first = core::IoError::other(why);
    parts.failed(names[i], std::move(why));
  }
  // One refused write counts the batch as failed, even if the others were written.
  stats_.advance_write(now_ms() - start, !first);
  if (first) co_return std::unexpected(first->with_write_parts(parts.take()));
  co_return std::expected<void, core::IoError>{};
}

}  // namespace korvidane::io::opcua
