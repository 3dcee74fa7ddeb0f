#pragma once
// ClxClient: one EtherNet/IP session with a Logix controller over an open
// link. Requests go strictly one at a time; each reply is matched to its
// request (sender context when unconnected, sequence count when connected),
// and a request left without a reply for the time-out fails and closes the
// link.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/comm.hpp"
#include "core/write_batch.hpp"
#include "io/clx/cip.hpp"
#include "io/clx/encap.hpp"
#include "io/clx/error.hpp"

namespace korvidane::io::clx {

inline constexpr std::chrono::milliseconds kReplyTimeout{10'000};

class ClxClient {
 public:
  ClxClient(core::CommPtr link, core::Bytes route, bool connected, std::chrono::milliseconds reply_timeout = kReplyTimeout);
  ~ClxClient();
  ClxClient(const ClxClient&) = delete;
  ClxClient& operator=(const ClxClient&) = delete;

  // Writes the frame and waits for the first reply frame that `matches`;
  // frames that do not match are skipped.
  boost::asio::awaitable<std::expected<EncapHeader, ClxError>> transact(
      EncapHeader request, std::function<bool(const EncapHeader&)> matches);

  // Sends one CIP message and gives the CIP reply. Connected: over the open
  // connection. Unconnected: inside an Unconnected Send along the route (when
  // there is one, and `routed`), so it reaches the CPU behind a bridge.
  boost::asio::awaitable<std::expected<core::Bytes, ClxError>> send_request(std::span<const std::uint8_t> cip,
                                                                      bool routed = true);

  // RegisterSession; a refusal is an error naming the encapsulation status.
  boost::asio::awaitable<std::expected<void, ClxError>> register_session();
  // Large Forward Open over the route, with fresh serial numbers.
  boost::asio::awaitable<std::expected<void, ClxError>> forward_open();
  // Forward Close (when a connection is open) and UnRegisterSession, then
  // closes the link. Bounded by `limit` per request.
  boost::asio::awaitable<void> close(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  std::expected<core::Bytes, ClxError> tag_path(const std::string& text);

  // Reads the value from byte 0, following partial transfers with Read Tag
  // Fragmented at the next byte offset until `want` bytes (or the whole
  // value, when the controller says so first) have arrived.
  boost::asio::awaitable<std::expected<ReadTagReply, ClxError>> read_tag(std::span<const std::uint8_t> epath,
                                                                         std::uint16_t count, std::size_t want);
  // Continues a read whose first part has arrived already.
  boost::asio::awaitable<std::expected<void, ClxError>> read_rest(std::span<const std::uint8_t> epath,
                                                                  std::uint16_t count, std::size_t want,
                                                                  ReadTagReply& first);

  // Write Tag, or Write Tag Fragmented pieces when the value is large; the
  // controller takes each piece as it comes, so each is noted in `progress`
  // (when given) by the bits of the value it carries.
  boost::asio::awaitable<std::expected<void, ClxError>> write_tag(std::span<const std::uint8_t> epath, CipType type,
                                                                  std::uint16_t count,
                                                                  std::span<const std::uint8_t> value,
                                                                  core::BlockProgress* progress = nullptr);
  boost::asio::awaitable<std::expected<void, ClxError>> read_modify_write(std::span<const std::uint8_t> epath,
                                                                          std::span<const std::uint8_t> or_mask,
                                                                          std::span<const std::uint8_t> and_mask);

  bool is_ok() const { return link_ && link_->is_ok(); }
  bool connected() const { return connected_; }
  std::uint32_t session_handle() const { return session_handle_; }
  std::uint16_t sequence_count() const { return sequence_; }
  void set_sequence_count(std::uint16_t n) { sequence_ = n; }
  const core::Bytes& connection_id() const { return connection_id_; }
  const ForwardOpenParams& forward_open_params() const { return fo_; }

  // The link and the reply time-out of the request in flight, shared with the
  // task that sleeps until the time-out (client.cpp).
  struct Watch {
    core::CommPtr link;
    std::optional<boost::asio::steady_timer> timer;  // while the task runs
    boost::asio::any_io_executor executor;           // the task's
    std::chrono::steady_clock::time_point deadline{};
    bool waiting = false;  // a request awaits its reply
    bool running = false;  // the task sleeps on the timer
    bool fired = false;    // the time-out closed the link
    std::atomic<bool> gone{false};  // the client is gone
  };

 private:
  static boost::asio::awaitable<void> watch(std::shared_ptr<Watch> w);
  // Ends the task at once (a closed link or a closing client has nothing to time).
  void stop_watch();
  boost::asio::awaitable<std::expected<EncapHeader, ClxError>> exchange(
      const EncapHeader& request, const std::function<bool(const EncapHeader&)>& matches);
  boost::asio::awaitable<std::expected<EncapHeader, ClxError>> read_frame();
  boost::asio::awaitable<std::expected<CipReply, ClxError>> send_unconnected(std::span<const std::uint8_t> cip);

  std::shared_ptr<Watch> watch_;
  core::Comm* link_;  // watch_->link
  core::Bytes route_;
  bool connected_;
  bool open_ = false;  // a Forward Open succeeded
  std::chrono::milliseconds timeout_;
  ForwardOpenParams fo_;
  core::Bytes connection_id_{0, 0, 0, 0};
  std::map<std::string, core::Bytes, std::less<>> paths_;
  std::uint32_t session_handle_ = 0;
  std::uint16_t sequence_ = 0;
  std::uint64_t context_ = 0;
};

}  // namespace korvidane::io::clx
