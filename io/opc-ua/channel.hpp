#pragma once
// One UA-TCP connection over a link: the frame header, HEL/ACK, ERR, service
// requests and their responses as MSG chunks, and opening and closing the
// secure channel with policy None.
//
// A secured channel hands its chunks to its SecureChannel, which signs and
// encrypts what is sent and checks what arrives; framing, request ids,
// matching responses, time limits and the renewal of the security token stay
// here.
//
// Every wait is bounded: a request whose response does not come within its
// limit closes the link, and so does any framing, chunk or ordering fault, so
// that the owner rebuilds the connection instead of reading out of step.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "io/opc-ua/encoding.hpp"

namespace korvidane::io::opcua {

inline constexpr std::uint32_t kClientBufferSize = 65535;
inline constexpr std::uint32_t kMaxMessageSize = 16777216;
// A frame header: the three-letter message type, the chunk type, then the
// u32 size of the whole frame.
inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::size_t kFrameSizeAt = 4;
inline constexpr std::uint32_t kMaxChunkCount = 5000;
inline constexpr std::uint32_t kMinBufferSize = 8192;
inline constexpr std::string_view kPolicyNoneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";

/// The default time limit of a request: the 10 s timeout hint sent to the
/// server plus a margin for the link.
inline constexpr std::chrono::milliseconds kRequestLimit{15000};

struct Frame {
  std::string type;  // "ACK", "MSG" ...
  char chunk = 'F';
  core::Bytes body;  // after the 8-byte header
};

/// A received MSG chunk, opened.
struct Chunk {
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
  core::Bytes body;
};

class SecureChannel;

class UaChannel {
 public:
  UaChannel(std::string endpoint_url, core::CommPtr comm);
  ~UaChannel();

  /// A channel with security None on `comm`, after HEL/ACK.
  static boost::asio::awaitable<Result<std::unique_ptr<UaChannel>>> connect(std::string endpoint_url,
                                                                            core::CommPtr comm);

  boost::asio::awaitable<Result<void>> hello();
  boost::asio::awaitable<Result<void>> write_frame(std::string_view type, char chunk,
                                                   std::span<const std::uint8_t> body);
  boost::asio::awaitable<Result<Frame>> read_frame();
  /// Sends one whole frame and reads the answer, which must come within the
  /// request limit and be of `reply_type`; an ERR frame gives the server's error.
  boost::asio::awaitable<Result<Frame>> exchange_frame(std::string_view type, std::span<const std::uint8_t> body,
                                                       std::string_view reply_type);

  /// One request (type id and encoded request, RequestHeader included) and its
  /// whole response body, which still starts with its type id. No response
  /// within `limit` closes the link.
  boost::asio::awaitable<Result<core::Bytes>> send_service(std::uint32_t type_id, std::span<const std::uint8_t> request,
                                                     std::optional<std::chrono::milliseconds> limit = std::nullopt);
  /// Several requests of one service and their whole response bodies, in the
  /// order of the requests. The next request is sent before the answer to the
  /// one before is read, so that the server need not wait for it. Every request must
  /// fit one chunk; none is sent when one does not. The first failure ends the
  /// call (answers still due are read and dropped by the next call); no answer
  /// to all of them within `limit` closes the link.
  boost::asio::awaitable<Result<std::vector<core::Bytes>>> send_services(
      std::uint32_t type_id, std::span<const std::span<const std::uint8_t>> requests,
      std::optional<std::chrono::milliseconds> limit = std::nullopt);
  /// The largest encoded request of the service `type_id` that one chunk of
  /// the server's receive buffer carries.
  std::size_t max_request_size(std::uint32_t type_id) const;

  /// The time limit of requests sent without a limit of their own.
  void set_request_limit(std::chrono::milliseconds limit) { request_limit_ = limit; }
  std::chrono::milliseconds request_limit() const { return request_limit_; }

  boost::asio::awaitable<Result<void>> open_secure_channel_none();
  /// Opens the channel with the security installed by set_security: the
  /// RSA-protected OPN and the keys of its token.
  boost::asio::awaitable<Result<void>> open_secure_channel_secured();
  /// A new token (OPN Renew with a fresh nonce); send_service calls it once
  /// 75% of the token's lifetime has passed.
  boost::asio::awaitable<Result<void>> renew_secure_channel();
  /// Sends CLO (protected on a keyed channel) and closes the link; never fails.
  boost::asio::awaitable<void> close_secure_channel();

  std::uint32_t next_request_id() { return ++last_request_id_; }
  std::uint32_t next_sequence_number() { return ++last_sequence_number_; }

  bool is_ok() const { return comm_ && comm_->is_ok(); }
  /// Marks the link down; later calls fail at once.
  void close();

  const std::string& endpoint_url() const { return endpoint_url_; }
  std::optional<core::Bytes> client_certificate() const;
  /// The security of a secured channel; null with policy None.
  SecureChannel* security() const { return security_.get(); }

  std::uint32_t server_receive_buffer_size() const { return server_receive_buffer_; }
  std::uint32_t server_send_buffer_size() const { return server_send_buffer_; }
  std::uint32_t secure_channel_id() const { return channel_id_; }
  std::uint32_t token_id() const { return token_id_; }

  /// Installs the protection of a secured channel.
  void set_security(std::unique_ptr<SecureChannel> security);
  /// When the current token is to be renewed; none on an unsecured channel.
  std::optional<std::chrono::steady_clock::time_point> renew_at() const { return renew_at_; }
  std::uint32_t revised_lifetime_ms() const { return revised_lifetime_ms_; }
  void set_ids(std::uint32_t channel_id, std::uint32_t token_id) {
    channel_id_ = channel_id;
    token_id_ = token_id;
  }

 private:
  /// Sends the requests (frame i ends at ends[i]) and gathers their answers.
  boost::asio::awaitable<Result<std::vector<core::Bytes>>> exchange(std::span<const std::uint8_t> frames,
                                                              std::span<const std::size_t> ends,
                                                              std::vector<std::uint32_t> ids);
  /// The next whole response to one of the `wanted` requests; `which` tells which.
  boost::asio::awaitable<Result<core::Bytes>> recv_service(std::span<const std::uint32_t> wanted, std::size_t& which);
  /// The size of the MSG chunk that carries a service body of `body` bytes.
  std::size_t frame_size(std::size_t body) const;
  Result<Chunk> open_chunk(const Frame& frame);
  Result<void> check_sequence(std::uint32_t sequence_number);
  boost::asio::awaitable<Result<void>> secured_opn(std::uint32_t request_type);
  boost::asio::awaitable<Result<Chunk>> read_opn_answer(std::uint32_t request_id);
  /// Closes the link on every error but a service fault, which leaves the stream in step.
  template <class T>
  Result<T> failed(OpcUaError e);

  std::string endpoint_url_;
  core::CommPtr comm_;
  std::unique_ptr<SecureChannel> security_;
  std::optional<std::chrono::steady_clock::time_point> renew_at_;
  std::uint32_t revised_lifetime_ms_ = 0;
  std::uint32_t server_receive_buffer_ = 65535;
  std::uint32_t server_send_buffer_ = 65535;
  std::uint32_t channel_id_ = 0;
  std::uint32_t token_id_ = 0;
  std::uint32_t last_sequence_number_ = 0;
  std::uint32_t last_request_id_ = 0;
  std::chrono::milliseconds request_limit_ = kRequestLimit;
  std::optional<std::uint32_t> last_received_sequence_;
  /// The requests whose responses are awaited; still set when their caller was abandoned.
  std::vector<std::uint32_t> in_flight_;
  /// The frames of the requests being sent, kept for the next call's frames.
  core::Bytes send_buffer_;
  /// Requests whose callers gave up: their responses are read and dropped.
  std::set<std::uint32_t> abandoned_;
  // The frame being read. Kept here, so that a read abandoned half way (a
  // cancelled call) resumes where it stopped instead of losing step.
  std::array<std::uint8_t, kFrameHeaderSize> header_{};
  std::size_t header_got_ = 0;
  core::Bytes frame_body_;
  std::size_t body_got_ = 0;
};

Result<void> check_chunk_size(std::size_t size, std::uint32_t limit);
OpcUaError parse_error_frame(std::span<const std::uint8_t> body);
void write_msg_chunk_header(Writer& w, std::uint32_t message_size, std::uint32_t channel_id, std::uint32_t token_id);

}  // namespace korvidane::io::opcua
