#pragma once
// The simulated ReDedide device: one point per connection variable, shared by
// every client and the host's own session. It answers LIST, takes value lines as
// writes and passes every change on to the other clients.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "comm/common/write_within.hpp"
#include "core/io.hpp"
#include "core/session_config.hpp"
#include "io/rededide/line.hpp"

namespace korvidane::io::rededide {

// Bytes waiting for one client; a client with more has stopped reading and is dropped.
inline constexpr std::size_t kOutboxLimit = 1024 * 1024;
// How long one send to a client may take before the client counts as gone.
inline constexpr std::chrono::milliseconds kSendLimit = comm::kSendLimit;

struct IoPoint {
  std::string name;
  std::string value;  // the value in its line form
  bool output = false;
  EReDedideType type = EReDedideType::String;
};

// The point type of a variable's type name.
EReDedideType point_type(std::string_view type_name);

class ReDedideServer final : public core::ServerHandler, public std::enable_shared_from_this<ReDedideServer> {
 public:
  ReDedideServer(const core::SessionConfig& config, std::shared_ptr<core::ServerState> state,
                 std::size_t outbox_limit = kOutboxLimit, std::chrono::milliseconds send_limit = kSendLimit);

  boost::asio::awaitable<void> serve_client(core::CommPtr comm, bool internal) override;
  std::vector<core::PollValue> poll() override;
  std::expected<void, core::IoError> write(std::string_view name, const core::JsonValue& value) override;

  struct Client;

 private:
  std::string list_reply();
  // Queues `line` for every client but `except`.
  void pass_on(const std::string& line, const Client* except);
  void handle_line(const std::string& text, Client& client, bool internal, std::string& reply);

  std::shared_ptr<core::ServerState> state_;
  std::size_t outbox_limit_;
  std::chrono::milliseconds send_limit_;
  std::mutex points_mutex_;
  std::vector<IoPoint> points_;
  std::mutex clients_mutex_;
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace korvidane::io::rededide
