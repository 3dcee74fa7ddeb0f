#pragma once
// The simulated scanner: a written variable becomes a scanned code, sent to every
// connected client as a line. The host's own session reaches it over the internal
// link, which also carries the user's writes to it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "comm/common/write_within.hpp"
#include "core/io.hpp"
#include "io/barcode/bindings.hpp"

namespace korvidane::io::barcode {

// Codes a client may fall behind by; older ones are skipped.
inline constexpr std::size_t kBroadcastRoom = 64;
// Bytes of codes waiting for one client, the write under way included; a client
// with more, or that takes longer than the send limit (comm::kSendLimit) over one
// write, has stopped reading and is dropped.
inline constexpr std::size_t kBroadcastBytes = 1024 * 1024;

class BarcodeServer final : public core::ServerHandler, public std::enable_shared_from_this<BarcodeServer> {
 public:
  BarcodeServer(const core::SessionConfig& config, std::shared_ptr<core::ServerState> state,
                std::chrono::milliseconds send_limit = comm::kSendLimit);

  boost::asio::awaitable<void> serve_client(core::CommPtr comm, bool internal) override;
  std::vector<core::PollValue> poll() override;
  std::expected<void, core::IoError> write(std::string_view name, const core::JsonValue& value) override;

  struct Subscriber;

 private:
  void scan(std::string code);
  // A line of the host's own session: {"name": …, "value": …}.
  void take_internal_line(std::string_view line);

  std::vector<BarcodeBinding> bindings_;
  std::shared_ptr<core::ServerState> state_;
  std::chrono::milliseconds send_limit_;
  std::mutex mutex_;  // the last code and the subscribers
  std::optional<std::string> last_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace korvidane::io::barcode
