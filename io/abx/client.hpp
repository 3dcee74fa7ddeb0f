#pragma once
// AbxClient: one PCCC link to a controller, over DF1 (serial) or CSP (TCP),
// with its transaction counter. One command is in flight at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "io/abx/address.hpp"
#include "io/abx/framing.hpp"
#include "io/abx/pccc.hpp"

namespace korvidane::io::abx {

enum class AbxFramingKind : std::uint8_t { Df1, Csp };

struct AbxFraming {
  AbxFramingKind kind = AbxFramingKind::Csp;
  Df1Check check = Df1Check::Bcc;  // DF1 only
};

// How long a command waits for its reply.
inline constexpr std::chrono::milliseconds kReplyTimeout{10'000};

// The largest CSP message the client takes: a PCCC reply carries at most a
// data block and a few header bytes.
inline constexpr std::size_t kMaxCspPayload = 1024;

class AbxClient {
 public:
  AbxClient(core::CommPtr link, AbxFraming framing, PlcFamily family,
            std::chrono::milliseconds reply_timeout = kReplyTimeout);

  // CSP only, once after the link opened: asks for a session handle.
  boost::asio::awaitable<std::expected<std::uint32_t, AbxError>> csp_connect();

  // Sends one PCCC command and gives the reply that answers it. Replies of
  // other commands (a late answer to a command that timed out) are dropped.
  // Without an answer within the time-out the command fails; on TCP the link
  // is then closed so that the connection is made again, on DF1 it stays.
  boost::asio::awaitable<std::expected<Bytes, AbxError>> transact(Bytes command);

  // Reads `count` bytes (at most 240) from the start of `element`; fails
  // when the controller answers fewer.
  boost::asio::awaitable<std::expected<Bytes, AbxError>> read(PcccFileType type, std::uint16_t file,
                                                              std::uint16_t element, std::size_t count);
  // Writes whole words from `word` on (words counted from the start of the file).
  boost::asio::awaitable<std::expected<void, AbxError>> write_words(PcccFileType type, std::uint16_t file,
                                                                    std::uint64_t word,
                                                                    std::span<const std::uint8_t> data);
  // Changes the bits of `mask` in one word to those of `value`, the others stay.
  boost::asio::awaitable<std::expected<void, AbxError>> write_masked(PcccFileType type, std::uint16_t file,
                                                                     std::uint64_t word, std::uint16_t mask,
                                                                     std::uint16_t value);

  bool is_ok() const { return link_ && link_->is_ok(); }
  std::uint32_t session_handle() const { return session_; }
  PlcFamily family() const { return family_; }
  TnsCounter& tns() { return tns_; }
  core::Comm& link() { return *link_; }

 private:
  boost::asio::awaitable<std::expected<Bytes, AbxError>> read_csp_message();
  boost::asio::awaitable<std::expected<Bytes, AbxError>> exchange(const Bytes& command);
  boost::asio::awaitable<std::expected<Bytes, AbxError>> exchange_csp(const Bytes& command);
  boost::asio::awaitable<std::expected<Bytes, AbxError>> exchange_df1(const Bytes& command);
  boost::asio::awaitable<std::expected<void, AbxError>> expect_done(Bytes command);

  core::CommPtr link_;
  AbxFraming framing_;
  PlcFamily family_;
  std::chrono::milliseconds reply_timeout_;
  std::uint32_t session_ = 0;
  TnsCounter tns_;
};

}  // namespace korvidane::io::abx
