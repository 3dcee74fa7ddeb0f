#pragma once
// The live TESSEL session: one GetBlockData call per cycle over the reliable
// sequence opened at connect, for every entity the variables name.
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "io/tessel/settings.hpp"
#include "wcf/nettcp/service_client.hpp"

namespace korvidane::io::tessel {

// A variable of the connection: its read entry, or the error it reports each cycle.
struct TesselSlot {
  core::SharedName name;
  std::optional<TesselReadEntry> entry;
  std::string error;
};

class TesselSession final : public core::ProtocolSession {
 public:
  // Settings and variables are checked first; then resolve, connect, create_sequence.
  // Errors read "TESSEL {step}: {error}".
  static boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> connect(
      const core::SessionConfig& config, wcf::ClientLimits limits = {});

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return connected_; }
  // The variables whose address does not read; each shows its error as its value.
  std::vector<core::LeftOutVariable> left_out() const override {
    std::vector<core::LeftOutVariable> out;
    for (const auto& s : slots_)
      if (!s.entry) out.push_back(core::LeftOutVariable{*s.name, s.error});
    return out;
  }
  const core::PollStats& poll_stats() const override { return stats_; }

  const wcf::ReliableSession& reliable_session() const { return connection_.session(); }

 private:
  TesselSession(Endpoint endpoint, wcf::ServiceConnection connection, std::vector<TesselSlot> slots)
      : endpoint_(std::move(endpoint)), connection_(std::move(connection)), slots_(std::move(slots)) {}

  Endpoint endpoint_;
  wcf::ServiceConnection connection_;
  std::vector<TesselSlot> slots_;
  core::PollStats stats_;
  bool connected_ = true;
};

}  // namespace korvidane::io::tessel
