#pragma once
// The live OPC UA session driven by the session engine: values by Read on
// every poll, or by one subscription and a Publish per poll; writes by Write.

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/io.hpp"
#include "io/opc-ua/client.hpp"
#include "io/opc-ua/convert.hpp"
#include "io/opc-ua/services.hpp"

namespace korvidane::io::opcua {

/// The last value of one monitored variable.
struct SubSnap {
  Variant value;
  std::uint32_t status = 0;
  bool created = false;
  bool has_value = false;
};

struct SubscriptionState {
  std::uint32_t subscription_id = 0;
  std::vector<SubSnap> slots;
  std::vector<Acknowledgement> pending_acks;
  /// How long a Publish may wait: the server answers at the latest after its keep-alive time.
  std::chrono::milliseconds publish_limit{0};
};

class OpcUaSession final : public core::ProtocolSession {
 public:
  OpcUaSession(OpcUaClient client, std::vector<NodeVar> nodes, bool subscribe, double publishing_interval_ms,
               boost::asio::any_io_executor executor);
  /// Ends the server's session and channel on a task of its own that owns the
  /// channel, so the server frees the session at once.
  ~OpcUaSession() override;

  static boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build(
      core::CommPtr comm, const core::SessionConfig& config, std::shared_ptr<ClientTrust> trust = {});

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return client_.channel && client_.channel->is_ok(); }
  std::vector<core::LeftOutVariable> left_out() const override;
  const core::PollStats& poll_stats() const override { return stats_; }
  void reuse_values(std::vector<core::PollValue>&& values) override { spare_ = std::move(values); }

  const std::vector<NodeVar>& nodes() const { return nodes_; }
  UaChannel& channel() { return *client_.channel; }
  const std::optional<SubscriptionState>& subscription() const { return subscription_; }

 private:
  boost::asio::awaitable<std::vector<core::PollValue>> poll_read();
  boost::asio::awaitable<std::vector<core::PollValue>> init_subscription();
  boost::asio::awaitable<std::vector<core::PollValue>> poll_subscription();
  std::vector<core::PollValue> snapshot_poll_values() const;
  std::vector<core::PollValue> all_failed(const std::string& text) const;

  OpcUaClient client_;
  std::vector<NodeVar> nodes_;
  bool subscribe_;
  double publishing_interval_ms_;
  boost::asio::any_io_executor executor_;
  std::optional<SubscriptionState> subscription_;
  /// The Read of every variable with a valid NodeId, and which variable each value is for.
  std::optional<ReadRequests> read_requests_;
  std::vector<std::size_t> read_index_;
  /// The last Read's values and the last poll's results, kept for their room.
  std::vector<std::optional<DataValue>> values_;
  std::vector<core::PollValue> spare_;
  core::PollStats stats_;
};

}  // namespace korvidane::io::opcua
