#pragma once
// AdsClient: one ADS request at a time on an AMS/TCP link, with the invoke id
// counter and the reply matching.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "core/errors.hpp"
#include "io/ads/ams.hpp"

namespace korvidane::io::ads {

class AdsError {
 public:
  // Malformed: a matching reply whose own fields contradict its size (a length
  // that claims more bytes than follow); shown like Protocol.
  enum class Kind : std::uint8_t { Comm, Protocol, Malformed, Other };

  static AdsError comm(core::CommError e) { return AdsError(Kind::Comm, std::move(e), {}, 0); }
  static AdsError protocol(std::string message) {
    return AdsError(Kind::Protocol, std::nullopt, std::move(message), 0);
  }
  static AdsError malformed(std::string message) {
    return AdsError(Kind::Malformed, std::nullopt, std::move(message), 0);
  }
  static AdsError other(std::string message) { return AdsError(Kind::Other, std::nullopt, std::move(message), 0); }
  // The device answered with a non-zero ADS result code.
  static AdsError result(std::uint32_t code);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The ADS result code of a refused request, 0 for every other failure.
  std::uint32_t result_code() const { return result_code_; }
  // "comm error: …", "ADS error: …" or the message alone.
  std::string display() const;
  core::IoError to_io_error() const;

 private:
  AdsError(Kind kind, std::optional<core::CommError> comm, std::string message, std::uint32_t code)
      : kind_(kind), comm_(std::move(comm)), message_(std::move(message)), result_code_(code) {}

  Kind kind_;
  std::optional<core::CommError> comm_;
  std::string message_;
  std::uint32_t result_code_;
};

inline constexpr std::chrono::milliseconds kReplyTimeout{10'000};

class AdsClient {
 public:
  AdsClient(core::CommPtr comm, AmsAddress address) : comm_(std::move(comm)), address_(address) {}

  // Sends one request and waits for its reply: the data after the ADS result
  // (and, for Read and ReadWrite, the length field), or the failure. A reply
  // that does not come within `timeout` fails the request and closes the link,
  // whose stream can no longer be trusted to be in step.
  boost::asio::awaitable<std::expected<core::Bytes, AdsError>> request(std::uint16_t command, core::Bytes data,
                                                                 std::chrono::milliseconds timeout = kReplyTimeout);

  boost::asio::awaitable<std::expected<core::Bytes, AdsError>> read(std::uint32_t group, std::uint32_t offset,
                                                              std::uint32_t length,
                                                              std::chrono::milliseconds timeout = kReplyTimeout);
  boost::asio::awaitable<std::expected<void, AdsError>> write(std::uint32_t group, std::uint32_t offset,
                                                              std::span<const std::uint8_t> bytes,
                                                              std::chrono::milliseconds timeout = kReplyTimeout);
  boost::asio::awaitable<std::expected<core::Bytes, AdsError>> read_write(std::uint32_t group, std::uint32_t offset,
                                                                    std::uint32_t read_length,
                                                                    std::span<const std::uint8_t> bytes,
                                                                    std::chrono::milliseconds timeout = kReplyTimeout);

  bool is_ok() const { return comm_ && comm_->is_ok(); }
  void close() {
    if (comm_) comm_->close();
  }
  std::uint32_t invoke_id() const { return invoke_id_; }
  void set_invoke_id(std::uint32_t id) { invoke_id_ = id; }
  const AmsAddress& address() const { return address_; }

 private:
  boost::asio::awaitable<std::expected<core::Bytes, AdsError>> await_reply(std::uint16_t command, std::uint32_t invoke_id);

  core::CommPtr comm_;
  AmsAddress address_;
  std::uint32_t invoke_id_ = 0;
};

}  // namespace korvidane::io::ads
