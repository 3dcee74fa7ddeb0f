#pragma once
// ClxSession: the live CLX connection that the session engine polls, and
// connect_clx, which opens it over a link.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "io/clx/client.hpp"
#include "io/clx/poll_plan.hpp"

namespace korvidane::io::clx {

// Packing limits of one Multiple Service Packet.
inline constexpr std::size_t kBatchEntries = 20;
inline constexpr std::size_t kBatchBudget = 400;

class ClxSession final : public core::ProtocolSession {
 public:
  ClxSession(std::unique_ptr<ClxClient> client, std::vector<ClxVar> vars, bool batch,
             boost::asio::any_io_executor executor);
  // Gives the controller its connection slot back (Forward Close,
  // UnRegisterSession) on a task of its own, then closes the link.
  ~ClxSession() override;

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return client_ && client_->is_ok(); }
  std::vector<core::LeftOutVariable> left_out() const override { return poller_.left_out(); }
  const core::PollStats& poll_stats() const override { return poller_.poll_stats(); }
  std::vector<core::PollRequestBlock> poll_blocks() const override { return poller_.request_info(clx_key_label); }
  std::vector<core::MemoryArea> memory_blocks() const override { return poller_.memory_snapshot(clx_key_label); }

  // Ends the session now instead of on destruction.
  boost::asio::awaitable<void> close();

  ClxClient& client() { return *client_; }

 private:
  // One request of a batched poll: the read blocks it carries and, for more
  // than one, the Multiple Service Packet that reads them.
  struct Packet {
    std::vector<std::size_t> blocks;
    std::vector<std::uint16_t> counts;
    core::Bytes request;
  };

  // The configured type of a tag, else the one the controller reported.
  std::optional<CipType> type_of(const std::string& tag) const;
  std::uint16_t element_count(const std::string& tag, std::size_t len) const;
  boost::asio::awaitable<core::BlockRead> read_block(std::size_t b);
  // Packs the blocks into packets; a tag text that is no valid path gets its
  // error in `bad_paths_` instead.
  void plan_packets();
  boost::asio::awaitable<std::vector<core::BlockRead>> read_packet(const Packet& packet);
  // Keeps the type a read reported for block `b`; a count that depended on the
  // type before makes the packets be built again.
  void note_type(std::size_t b, CipType type);
  // A value written in pieces notes each in `progress`.
  boost::asio::awaitable<std::expected<void, ClxError>> write_block(const ClxPoller::WritePlan& plan, std::size_t b,
                                                                    std::span<const std::uint8_t> image,
                                                                    core::BlockProgress& progress);

  std::unique_ptr<ClxClient> client_;
  ClxPoller poller_;
  std::map<std::string, CipType, std::less<>> types_;     // from the variables
  std::map<std::string, CipType, std::less<>> reported_;  // from read replies
  bool batch_;
  boost::asio::any_io_executor executor_;
  // The batched poll's requests, encoded once: the tags, their counts and so
  // the bytes on the wire are the same every cycle until a type is learnt.
  std::shared_ptr<const std::vector<Packet>> packets_;
  std::vector<std::pair<std::size_t, std::string>> bad_paths_;
  std::vector<std::optional<CipType>> block_types_;  // per read block, as last reported
  bool packets_stale_ = true;
};

// RegisterSession, then (when `connected` is on) Large Forward Open over the
// route; the error text when either is refused or the settings are wrong.
boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> connect_clx(
    core::CommPtr link, const core::SessionConfig& config);

}  // namespace korvidane::io::clx
