#pragma once
// PlusConnection: an S7 Plus connection opened to the point where variables
// can be read and written — the opening sequence, TLS, the server session and
// the controller's limits — and the checked request/response exchange.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "io/siemens-plus/pdu.hpp"
#include "io/siemens-plus/tls_bridge.hpp"

namespace korvidane::io::siemens_plus {

struct PlusOptions {
  static constexpr std::chrono::milliseconds kReplyTimeout{10'000};

  // Each opening step and each reply must come within this time, else the
  // link is closed.
  std::chrono::milliseconds reply_timeout = kReplyTimeout;
  // The certificate pin file and this controller's entry in it.
  std::filesystem::path pin_file;
  std::string pin_entry;
  // Told when a certificate is pinned for the first time.
  std::function<void(const std::string&)> note;
};

// One variable's share of a read: a value, the controller's error code for
// it, or nothing when the answer did not name it.
struct ReadSlot {
  std::optional<S7pValue> value;
  std::optional<std::uint64_t> error;
};

class PlusConnection {
 public:
  static constexpr std::size_t kDefaultLimit = 20;

  // Opens the connection over `link`: COTP connection, InitSsl, TLS with the
  // certificate pin, CreateObject, the session version, the limits.
  static boost::asio::awaitable<std::expected<std::unique_ptr<PlusConnection>, S7pError>> open(core::CommPtr link,
                                                                                               PlusOptions options);

  // Sends one request PDU in a frame of `version` and yields the response PDU
  // (the frame's version byte and its data). A response whose sequence number
  // or function code is not the request's fails and closes the link.
  boost::asio::awaitable<std::expected<Bytes, S7pError>> exchange(const Bytes& request, std::uint8_t version);

  // Reads every address, in chunks of max_read_items; one slot per address.
  boost::asio::awaitable<std::expected<std::vector<ReadSlot>, S7pError>> get_multi_variables(
      std::span<const S7pItemAddress> addresses);

  struct WriteOutcome {
    // One entry per item: the controller's error code when it refused it.
    std::vector<std::optional<std::uint64_t>> refused;
    // The failure that stopped the walk; later chunks were not sent.
    std::optional<S7pError> failure;
  };
  // Writes the items in chunks of max_write_items.
  boost::asio::awaitable<WriteOutcome> set_multi_variables(std::span<const WriteEntry> items);

  bool is_ok() const { return bridge_->link().is_ok(); }
  std::size_t max_read_items() const { return max_read_items_; }
  std::size_t max_write_items() const { return max_write_items_; }
  std::uint32_t session_id() const { return session_id_; }
  std::uint16_t sequence_number() const { return sequence_number_; }
  std::uint32_t integrity_id() const { return integrity_id_; }
  void close() { bridge_->link().close(); }

  explicit PlusConnection(std::unique_ptr<TlsBridge> bridge, std::chrono::milliseconds reply_timeout)
      : bridge_(std::move(bridge)), reply_timeout_(reply_timeout) {}

 private:
  boost::asio::awaitable<std::expected<Bytes, S7pError>> exchange_untimed(const Bytes& request, std::uint8_t version);
  boost::asio::awaitable<std::expected<void, S7pError>> set_up();
  std::uint16_t next_sequence() const { return sequence_number_ == 0xFFFF ? 1 : sequence_number_ + 1; }
  // Fails, closing the link, when the response does not answer `request`.
  std::expected<void, S7pError> check_answer(const Bytes& request, const Bytes& response);

  std::unique_ptr<TlsBridge> bridge_;
  std::chrono::milliseconds reply_timeout_;
  std::uint32_t session_id_ = 0x120;
  std::uint16_t sequence_number_ = 2;
  std::uint32_t integrity_id_ = 0;
  std::size_t max_read_items_ = kDefaultLimit;
  std::size_t max_write_items_ = kDefaultLimit;
};

}  // namespace korvidane::io::siemens_plus
