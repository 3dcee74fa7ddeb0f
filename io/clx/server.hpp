#pragma once
// ClxServer: the simulated Logix controller. Every client link is served by
// its own task against one shared tag store.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/io.hpp"
#include "io/clx/poll_plan.hpp"
#include "io/clx/tag_store.hpp"

namespace korvidane::io::clx {

class ClxServer final : public core::ServerHandler {
 public:
  ClxServer(std::vector<ClxVar> vars, std::shared_ptr<core::ServerState> state);

  boost::asio::awaitable<void> serve_client(core::CommPtr comm, bool internal) override;

  bool expects_requests() const override { return true; }
  std::vector<core::PollValue> poll() override;
  std::expected<void, core::IoError> write(std::string_view name, const core::JsonValue& value) override;

  ClxTagStore& store() { return store_; }

  // Handles one whole encapsulation frame; the reply frame, or empty for none.
  core::Bytes handle_frame(const EncapHeader& request, bool internal);

 private:
  bool log_request(std::uint16_t command, std::uint8_t service);

  ClxTagStore store_;
  std::shared_ptr<core::ServerState> state_;
  std::mutex poller_mutex_;
  ClxPoller poller_;
};

}  // namespace korvidane::io::clx
