#pragma once
// One connection-oriented DCE/RPC association over TCP (ncacn_ip_tcp): the
// three-leg NTLM bind, alter_context, and calls signed at packet integrity.
// Replies in several fragments are reassembled (each fragment verified),
// requests larger than the server's receive size are fragmented, and every
// exchange is bounded in time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "io/opc-da/error.hpp"
#include "io/opc-da/guid.hpp"
#include "io/opc-da/ntlm.hpp"
#include "io/opc-da/pdu.hpp"

namespace korvidane::io::opcda {

inline constexpr std::uint8_t kAuthLevelNone = 1;
inline constexpr std::uint8_t kAuthLevelConnect = 2;
inline constexpr std::uint8_t kAuthLevelPktIntegrity = 5;
inline constexpr std::uint8_t kAuthLevelPktPrivacy = 6;

inline constexpr std::chrono::milliseconds kCallTimeout{10'000};
// Largest reply we reassemble from fragments.
inline constexpr std::size_t kMaxReplySize = 16 * 1024 * 1024;

struct PresentationContext {
  Guid interface;
  std::uint16_t context_id = 0;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
};

class RpcConnection {
 public:
  explicit RpcConnection(boost::asio::ip::tcp::socket socket);
  ~RpcConnection();
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  // Tries every resolved address in turn; bounded by `limit`.
  static boost::asio::awaitable<Result<std::unique_ptr<RpcConnection>>> connect(
      std::string host, std::uint16_t port, std::chrono::milliseconds limit = kCallTimeout);

  boost::asio::awaitable<Result<void>> bind_ntlm(std::vector<PresentationContextRequest> contexts,
                                                 const NtlmCredentials& credentials, std::uint8_t auth_level);
  boost::asio::awaitable<Result<void>> alter_context(std::uint16_t context_id, const SyntaxId& interface);
  // The reply stub without the auth padding.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> call(std::uint16_t context_id, std::uint16_t opnum,
                                                                 std::optional<Guid> object,
                                                                 std::span<const std::uint8_t> stub);

  // Bound of each following exchange (the default is kCallTimeout).
  void set_timeout(std::chrono::milliseconds limit) { timeout_ = limit; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  void close();
  bool is_open() const;
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

  std::uint32_t next_call_id() const { return next_call_id_; }
  std::uint32_t assoc_group_id() const { return assoc_group_id_; }
  std::uint8_t auth_level() const { return auth_level_; }
  bool header_signing() const { return header_sign_; }
  std::uint16_t server_max_recv_frag() const { return max_recv_frag_; }
  const std::vector<PresentationContext>& contexts() const { return contexts_; }
  const NtlmSecurity* security() const { return security_ ? &*security_ : nullptr; }

 private:
  struct Exchange;
  boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> pdu);
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_fragment();
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_reply(std::uint32_t call_id, bool is_signed);
  template <class T>
  boost::asio::awaitable<Result<T>> bounded(boost::asio::awaitable<Result<T>> op);
  std::vector<std::vector<std::uint8_t>> build_request(std::uint32_t call_id, std::uint16_t context_id,
                                                       std::uint16_t opnum, const std::optional<Guid>& object,
                                                       std::span<const std::uint8_t> stub, bool& is_signed);

  boost::asio::ip::tcp::socket socket_;
  std::uint32_t next_call_id_ = 1;
  std::uint32_t assoc_group_id_ = 0;
  std::vector<PresentationContext> contexts_;
  std::uint8_t auth_level_ = kAuthLevelNone;
  bool header_sign_ = false;
  std::uint16_t max_recv_frag_ = kMaxFrag;
  std::optional<NtlmSecurity> security_;
  std::chrono::milliseconds timeout_ = kCallTimeout;
};

}  // namespace korvidane::io::opcda
