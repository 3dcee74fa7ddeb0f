/*
 * Sends one AMS/TCP request at a time and waits for the reply that answers it, with each failure
 * returned as an AdsError value. The read, write and read-write calls build their payload and go
 * through request, which numbers the frame, writes it and races the reply wait against a timer.
 * The reply wait reads whole frames, skips those that do not match and unwraps the data of the one
 * that does. Both halves share the link and the target address, so a second request must not start
 * before the first has finished.
 */
#include "io/ads/client.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/deadline.hpp"

namespace korvidane::io::ads {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Serves as a whole message and as the start of the timeout text.
constexpr std::string_view kNoReply = "no matching ADS reply";

}  // namespace

// Keeps the code beside the text, so a caller can tell a refusal by the device from a failure of
// the link; connect relies on this.
AdsError AdsError::result(std::uint32_t code) {
  return AdsError(Kind::Protocol, std::nullopt, ads_code_text("ADS result code", code), code);
}

std::string AdsError::display() const {
  switch (kind_) {
    case Kind::Comm: return "comm error: " + comm_->display();
    case Kind::Protocol:
    case Kind::Malformed: return "ADS error: " + message_;
    case Kind::Other: break;
  }
  return message_;
}

core::IoError AdsError::to_io_error() const {
  // Only the comm factory makes this kind, and it fills comm_, so the dereference holds.
  if (kind_ == Kind::Comm) return core::IoError(*comm_);
  // An ADS error is the device's own answer code.
  if (kind_ == Kind::Protocol) return core::IoError::device_exception(display());
  // Malformed ends up here with Other: a reply that contradicts itself is not an answer code of
  // the device.
  return core::IoError::other(display());
}

asio::awaitable<std::expected<core::Bytes, AdsError>> AdsClient::request(std::uint16_t command, core::Bytes data,
                                                                   std::chrono::milliseconds timeout) {
  // Counted up before use, so a new client starts at 1; after 4294967295 the id wraps to 0.
  const std::uint32_t invoke = ++invoke_id_;
  if (!comm_) co_return std::unexpected(AdsError::protocol(std::string(kNoReply)));
  const core::Bytes frame = encode_request(address_, command, invoke, data);
  if (auto w = co_await comm_->write(frame); !w) co_return std::unexpected(AdsError::comm(w.error()));
  // The time runs from here, after the frame has been written.
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The first side to finish cancels the other. Index 0 is the reply, index 1 the timer; a failed
  // reply is a value too, so it also ends the race.
  auto r = co_await (await_reply(command, invoke) || core::deadline_wait(timer));
  if (r.index() == 1) {
    core::throw_if_cancelled(std::get<1>(r));
    comm_->close();
    // Rounded up to whole seconds: 1500 ms reads as 2 s, and 200 ms as 1 s instead of 0.
    co_return std::unexpected(AdsError::protocol(
        fmt::format("{} within {} s", kNoReply, std::chrono::ceil<std::chrono::seconds>(timeout).count())));
  }
  co_return std::move(std::get<0>(r));
}

// Loops until a frame matches or the wait has to end. Each "continue" comes after the body was
// read, so the next pass starts at a frame header.
asio::awaitable<std::expected<core::Bytes, AdsError>> AdsClient::await_reply(std::uint16_t command, std::uint32_t invoke) {
  auto no_reply = [] { return std::unexpected(AdsError::protocol(std::string(kNoReply))); };
  std::uint8_t head[kAmsTcpHeaderLen];
  core::Bytes packet;
  for (;;) {
    if (!comm_->is_ok()) co_return no_reply();
    auto got = co_await core::read_full(*comm_, head);
    if (!got) co_return std::unexpected(AdsError::comm(got.error()));
    // A successful read can still hold false, which ends the wait as no reply.
    if (!*got) co_return no_reply();
    core::WireReader tcp_header(head);
    const std::uint16_t reserved = tcp_header.u16le();
    const std::uint32_t length = tcp_header.u32le();
    if (length == 0) co_return no_reply();
    // Tested before the resize, so a peer's length field cannot make the buffer grow beyond 65576
    // bytes.
    if (length > kMaxAmsLength) {
      // The stream cannot be resynchronised past a frame we refuse to buffer.
      comm_->close();
      co_return std::unexpected(
          AdsError::protocol(fmt::format("AMS length {} above the limit of {} bytes", length, kMaxAmsLength)));
    }
    packet.resize(length);
    got = co_await core::read_full(*comm_, packet);
    if (!got) co_return std::unexpected(AdsError::comm(got.error()));
    if (!*got) co_return no_reply();
    if (reserved != 0) continue;  // not an AMS packet (router control frames)
    auto h = parse_ams_header(packet);
    if (!h) co_return no_reply();
    if (h->command == kCmdDeviceNotification) continue;
    if (h->invoke_id != invoke || h->command != command) continue;
    // A router that cannot deliver the request bounces it with the AMS error
    // set; it comes from the router, not from the target.
    if (h->error_code != 0)
      co_return std::unexpected(AdsError::protocol(ads_code_text("AMS error code", h->error_code)));
    // These two tests must stay below the AMS error test. A bounced request does not have to carry
    // the target's address, and skipping it here would leave the caller waiting for the timeout.
    if ((h->state_flags & kStateResponse) == 0) continue;
    if (h->source_port != address_.target_port || h->source_net_id != address_.target_net_id) continue;
    // 32 header bytes and 4 result bytes, so 36 is the least that can be read on.
    if (packet.size() < kAmsHeaderLen + kAdsResultLen) co_return no_reply();
    core::WireReader data(std::span<const std::uint8_t>(packet).subspan(kAmsHeaderLen));
    // Only a claim that is too large fails. In a 44-byte packet 12 bytes follow the header: a
    // field of 12 passes, 13 is malformed.
    if (h->data_length > data.remaining())
      co_return std::unexpected(AdsError::malformed(
          fmt::format("AMS data length field says {} bytes, {} follow", h->data_length, data.remaining())));
    const std::uint32_t result = data.u32le();
    if (result != 0) co_return std::unexpected(AdsError::result(result));
    // A Write reply has no length field. A Read or ReadWrite reply too short for one gives empty
    // bytes as a success, so callers must check the size they get.
    if (command == kCmdWrite || data.remaining() < kAdsLengthLen) co_return core::Bytes{};
    const std::uint32_t len = data.u32le();
    if (len > data.remaining())
      co_return std::unexpected(
          AdsError::malformed(fmt::format("reply length field says {} bytes, {} follow", len, data.remaining())));
    const core::ByteSpan value = data.bytes(len);
    // Copied out because the packet buffer ends with this coroutine.
    co_return core::Bytes(value.begin(), value.end());
  }
}

// Passes every failure but Malformed on unchanged. The group is shown in hex and the offset in
// decimal, as in "Read of 16 bytes at 0x4020:0: …".
asio::awaitable<std::expected<core::Bytes, AdsError>> AdsClient::read(std::uint32_t group, std::uint32_t offset,
                                                                std::uint32_t length,
                                                                std::chrono::milliseconds timeout) {
  core::Bytes data = read_data(group, offset, length);
  auto r = co_await request(kCmdRead, std::move(data), timeout);
  // The block a lying reply was meant for is named, since its variables all
  // show this text.
  if (!r && r.error().kind() == AdsError::Kind::Malformed)
    co_return std::unexpected(AdsError::malformed(
        fmt::format("Read of {} bytes at 0x{:04X}:{}: {}", length, group, offset, r.error().message())));
  co_return r;
}

// The bytes are copied into the payload when the coroutine first runs, so the caller's span must
// stay valid until the call is awaited.
asio::awaitable<std::expected<void, AdsError>> AdsClient::write(std::uint32_t group, std::uint32_t offset,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::chrono::milliseconds timeout) {
  core::Bytes data = write_data(group, offset, bytes);
  auto r = co_await request(kCmdWrite, std::move(data), timeout);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, AdsError>{};
}

asio::awaitable<std::expected<core::Bytes, AdsError>> AdsClient::read_write(std::uint32_t group, std::uint32_t offset,
                                                                      std::uint32_t read_length,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      std::chrono::milliseconds timeout) {
  core::Bytes data = read_write_data(group, offset, read_length, bytes);
  co_return co_await request(kCmdReadWrite, std::move(data), timeout);
}

}  // namespace korvidane::io::ads
