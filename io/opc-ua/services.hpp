#pragma once
// The session services the client calls: Read, Write, the subscription
// services and Browse. Each encodes its request, sends it on the channel and
// decodes the response; a response that does not decode closes the link.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "io/opc-ua/channel.hpp"

namespace korvidane::io::opcua {

/// A Read of fixed nodes, encoded once and cut so that each request fits
/// `capacity` bytes (the channel's max_request_size): a session that reads the
/// same nodes every poll sends the same requests every time.
struct ReadRequests {
  std::vector<core::Bytes> requests;
  /// The number of nodes in each request.
  std::vector<std::size_t> counts;
  std::size_t capacity = 0;
};

ReadRequests prepare_read(const NodeId& token, const std::vector<NodeId>& nodes, std::size_t capacity);

/// The value of each node of the prepared requests, in order, all sent as read_values below sends them.
boost::asio::awaitable<Result<std::vector<std::optional<DataValue>>>> read_values(UaChannel& channel,
                                                                                  const ReadRequests& prepared);
/// The same into `out`, which a session keeps from poll to poll: its room is
/// used again. On failure `out` holds what was decoded before it.
boost::asio::awaitable<Result<void>> read_values(UaChannel& channel, const ReadRequests& prepared,
                                                 std::vector<std::optional<DataValue>>& out);

/// The value of each node, in order. The nodes go in as many requests as the
/// server's receive buffer needs, all sent at once. A node left without a value
/// by a response short of values has none.
boost::asio::awaitable<Result<std::vector<std::optional<DataValue>>>> read_values(UaChannel& channel,
                                                                                  const NodeId& token,
                                                                                  const std::vector<NodeId>& nodes);

struct WriteValue {
  NodeId node;
  Variant value;
};

/// The status code of each written value, as the server returned them; split
/// as read_values splits. The list ends early at the first value that a short
/// response left without a status.
boost::asio::awaitable<Result<std::vector<std::uint32_t>>> write_values(UaChannel& channel, const NodeId& token,
                                                                        const std::vector<WriteValue>& values);

struct CreatedSubscription {
  std::uint32_t subscription_id = 0;
  double revised_publishing_interval = 0;
  std::uint32_t revised_max_keep_alive_count = 0;
};

boost::asio::awaitable<Result<CreatedSubscription>> create_subscription(UaChannel& channel, const NodeId& token,
                                                                        double publishing_interval_ms);

struct MonitoredItemResult {
  std::uint32_t status = 0;
  std::uint32_t monitored_item_id = 0;
};

/// One monitored item per (client handle, node).
boost::asio::awaitable<Result<std::vector<MonitoredItemResult>>> create_monitored_items(
    UaChannel& channel, const NodeId& token, std::uint32_t subscription_id,
    const std::vector<std::pair<std::uint32_t, NodeId>>& items);

struct ValueChange {
  std::uint32_t client_handle = 0;
  DataValue value;
};

struct PublishResult {
  std::uint32_t subscription_id = 0;
  std::uint32_t sequence_number = 0;
  bool has_data_change = false;
  std::vector<ValueChange> changes;
  /// A status-change notification with a bad status: the server ended the subscription.
  std::optional<std::uint32_t> subscription_ended;
};

struct Acknowledgement {
  std::uint32_t subscription_id = 0;
  std::uint32_t sequence_number = 0;
};

boost::asio::awaitable<Result<PublishResult>> publish(UaChannel& channel, const NodeId& token,
                                                      const std::vector<Acknowledgement>& acks,
                                                      std::chrono::milliseconds limit);

/// Decodes the monitored items of a DataChangeNotification body.
Result<std::vector<ValueChange>> parse_data_change(std::span<const std::uint8_t> body);
/// The same for a notification inside a larger message, drawing on its budget.
Result<std::vector<ValueChange>> parse_data_change(std::span<const std::uint8_t> body, DecodeBudget& budget);

struct BrowseReference {
  NodeId node;
  std::string display_name;
  std::string browse_name;
  std::uint32_t node_class = 0;
};

struct BrowseResultSet {
  std::uint32_t status = 0;
  std::vector<BrowseReference> references;
};

/// Forward hierarchical references of one node (first answer only).
boost::asio::awaitable<Result<std::vector<BrowseResultSet>>> browse_node(UaChannel& channel, const NodeId& token,
                                                                         const NodeId& node);

}  // namespace korvidane::io::opcua
