#pragma once
// AdsSession: polls a TwinCAT controller's variables in as few ADS reads as the
// block limits allow, writes values and raw memory with ADS Write, and gives
// back the symbol handles of its connect when it ends.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "core/poller.hpp"
#include "io/ads/client.hpp"

namespace korvidane::io::ads {

// A block's area: its index group and, for values by symbol handle, the handle.
// Each handle is an area of its own, so that the bytes of one symbol never
// stand in for another's whose handle number lies near.
struct AdsArea {
  std::uint32_t group = 0;
  std::uint32_t handle = 0;

  bool operator==(const AdsArea&) const = default;
};

// One connection variable with its resolved address.
struct AdsVarEntry {
  std::string name;
  std::string type;
  std::uint32_t group = 0;
  std::uint32_t offset = 0;
  std::uint32_t size_in_bits = 0;
  // Set when the variable could not be addressed (no handle for its symbol):
  // every read and write of it reports this text.
  std::optional<std::string> unresolved;

  std::string_view type_name() const { return type; }
  std::uint32_t bits() const { return size_in_bits; }
};

struct AdsPollVar {
  AdsVarEntry e;
  const std::string& name() const { return e.name; }
  std::uint32_t size_in_bits() const { return e.size_in_bits; }
  std::string_view type_name() const { return e.type; }
};

// Block limits: a block is cut when an entry starts more than 99 bytes after
// the block's start or more than 7 bytes after the previous entry's end.
inline constexpr std::uint64_t kSpanLimit = 99;
inline constexpr std::int64_t kGapLimit = 7;

struct AdsProtocol : core::VarProtocolBase {
  using Key = AdsArea;
  using Var = AdsPollVar;

  std::optional<std::pair<Key, core::VarKey>> get_var(std::size_t, const Var& v) const;
  core::ReqParam get_req_param(const Key&, bool) const { return {kSpanLimit + 1, kGapLimit + 1}; }
  bool strict_split(const Key& key, std::span<const core::VarKey> keys, std::span<const Var> vars, bool write,
                    std::vector<core::VarRequest<Key>>& out) const;
};

using AdsPoller = core::VarPoller<AdsProtocol>;

// "0x" and the index group in at least four upper-case hex digits.
std::string group_label(std::uint32_t group);

class AdsSession final : public core::ProtocolSession, private core::VarTransport<AdsArea> {
 public:
  // `handles` are the symbol handles the connect acquired on the client's link.
  AdsSession(AdsClient client, std::vector<AdsVarEntry> entries, std::vector<std::uint32_t> handles);

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return client_.is_ok(); }
  const core::PollStats& poll_stats() const override { return poller_.poll_stats(); }
  std::vector<core::PollRequestBlock> poll_blocks() const override;
  std::vector<core::MemoryArea> memory_blocks() const override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_memory(std::uint64_t area_index,
                                                                          std::uint64_t offset,
                                                                          std::vector<std::uint8_t> bytes) override;
  // Releases the symbol handles while the link is up, then closes it.
  boost::asio::awaitable<void> end() override;

  const AdsPoller& poller() const { return poller_; }
  AdsClient& client() { return client_; }

 private:
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, core::IoError>> read_request(
      const core::VarRequest<AdsArea>& block) override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_request(
      const core::VarRequest<AdsArea>& block, std::span<const std::uint8_t> image) override;

  // The distinct index groups of the blocks, in the order of their first block.
  std::vector<std::uint32_t> area_groups() const;

  AdsClient client_;
  AdsPoller poller_;
  std::vector<std::optional<std::string>> unresolved_;  // per variable
  std::vector<std::uint32_t> handles_;
};

// Releases `handles` on the client's link, all within `budget`; stops once the
// link is down (a closed link takes its handles with it).
boost::asio::awaitable<void> release_handles(AdsClient& client, const std::vector<std::uint32_t>& handles,
                                             std::chrono::milliseconds budget = kReplyTimeout);

}  // namespace korvidane::io::ads
