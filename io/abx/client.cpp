/*
 * Carries PCCC commands to a controller and checks the replies. The read and write methods build a
 * command with a fresh transaction number and pass it to transact, which races exchange against a
 * timer; exchange then frames it as DF1 or CSP and reads until a matching reply comes. On CSP,
 * csp_connect has to run first, because it stores the session handle that later command headers
 * carry. Both exchanges read straight from the shared link, so overlapping commands could consume
 * each other's replies.
 */
#include "io/abx/client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/coroutine_frames.hpp"
#include "core/deadline.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::abx {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Where a word of a file lies in PCCC terms: its element and the word inside it.
struct WordPlace {
  std::uint16_t element;
  std::uint16_t word_in_element;
};

// Words are counted through the whole file, but a command addresses element and word. In a T file
// with 6-byte elements, word 8 starts at byte 16, which is element 2 with 4 bytes left over, so
// word 2 of it.
std::optional<WordPlace> word_place(PcccFileType type, std::uint64_t word) {
  const std::uint64_t esize = element_size(type);
  const std::uint64_t element = word * 2 / esize;
  // PCCC elements are 16-bit here; without this test the cast below would wrap and address a
  // different element.
  if (element > 0xFFFF) return std::nullopt;
  return WordPlace{static_cast<std::uint16_t>(element), static_cast<std::uint16_t>((word * 2 % esize) / 2)};
}

}  // namespace

AbxClient::AbxClient(core::CommPtr link, AbxFraming framing, PlcFamily family, std::chrono::milliseconds reply_timeout)
    : link_(std::move(link)), framing_(framing), family_(family), reply_timeout_(reply_timeout) {}

// Reads the fixed-size header first, because it tells how many payload bytes follow. A failed read
// and a stream that ended early are reported as different errors.
asio::awaitable<std::expected<Bytes, AbxError>> AbxClient::read_csp_message() {
  Bytes msg(kCspHeaderSize);
  auto r = co_await core::read_full(*link_, msg);
  if (!r) co_return std::unexpected(AbxError::link(r.error()));
  if (!*r) co_return std::unexpected(AbxError::closed());
  const std::size_t len = csp_length(msg);
  // Checked before the resize, so that a garbled length cannot demand a huge buffer or a wait for
  // bytes that never come.
  if (len > kMaxCspPayload) {
    // Not a reply of ours; the stream cannot be trusted past it.
    link_->close();
    co_return std::unexpected(AbxError::protocol(fmt::format("CSP message of {} bytes is too long", len)));
  }
  if (len) {
    msg.resize(kCspHeaderSize + len);
    // The span is taken after the resize, which may have moved the buffer.
    auto p = co_await core::read_full(*link_, std::span<std::uint8_t>(msg).subspan(kCspHeaderSize));
    if (!p) co_return std::unexpected(AbxError::link(p.error()));
    if (!*p) co_return std::unexpected(AbxError::closed());
  }
  co_return msg;
}

asio::awaitable<std::expected<std::uint32_t, AbxError>> AbxClient::csp_connect() {
  CspHeader req;
  req.mode = kCspRequest;
  req.function = kCspConnect;
  req.context[1] = 0x04;
  req.context[3] = 0x05;
  auto w = co_await link_->write(req.encode());
  if (!w) co_return std::unexpected(AbxError::link(w.error()));
  asio::steady_timer timer(co_await asio::this_coro::executor, reply_timeout_);
  // The operator ends with whichever side completes first and cancels the other: index 0 is the
  // message, index 1 the timer. Link errors are returned as values, not thrown, so they also
  // finish the race and are handled below.
  auto r = co_await (read_csp_message() || core::deadline_wait(timer));
  if (r.index() == 1) {
    // Comes before the time-out handling, so that a cancelled wait is not reported as a missing
    // answer.
    core::throw_if_cancelled(std::get<1>(r));
    link_->close();
    co_return std::unexpected(
        AbxError::other(fmt::format("no answer to the CSP connect within {} s", reply_timeout_.count() / 1000.0)));
  }
  auto msg = std::get<0>(std::move(r));
  if (!msg) co_return std::unexpected(std::move(msg.error()));
  CspHeader answer = CspHeader::parse(*msg);
  if (answer.status != 0) {
    link_->close();
    co_return std::unexpected(
        AbxError::protocol(fmt::format("CSP connect refused with status 0x{:08x}", answer.status)));
  }
  // exchange_csp puts this handle into the header of each command it sends.
  session_ = answer.session;
  co_return session_;
}

asio::awaitable<std::expected<Bytes, AbxError>> AbxClient::exchange_csp(const Bytes& command) {
  // The transaction number is taken from the finished command, so the CSP context cannot differ
  // from the PCCC bytes. For 0x1234, context[2] becomes 0x12 and context[3] becomes 0x34.
  const std::uint16_t tns = core::WireReader(command).u16le_at(2);
  CspHeader req;
  req.mode = kCspRequest;
  req.function = kCspPccc;
  req.session = session_;
  req.context[0] = 0xEE;
  req.context[1] = 0xDD;
  req.context[2] = static_cast<std::uint8_t>(tns >> 8);  // big-endian, unlike the PCCC fields
  req.context[3] = static_cast<std::uint8_t>(tns & 0xFF);
  req.payload = csp_pccc_payload(command);
  auto w = co_await link_->write(req.encode());
  if (!w) co_return std::unexpected(AbxError::link(w.error()));
  // The loop has no limit of its own: it ends on a matching reply, on a link error, or when the
  // timer in transact cancels it.
  for (;;) {
    auto msg = co_await read_csp_message();
    if (!msg) co_return std::unexpected(std::move(msg.error()));
    CspHeader h = CspHeader::parse(*msg);
    if (h.function != kCspPccc) continue;
    Bytes reply = csp_pccc_of(h.payload);
    if (!reply_matches(command, reply)) continue;  // a stale answer to an earlier command
    co_return reply;
  }
}

asio::awaitable<std::expected<Bytes, AbxError>> AbxClient::exchange_df1(const Bytes& command) {
  static constexpr std::uint8_t kAckFrame[] = {kDle, kAck};
  static constexpr std::uint8_t kNakFrame[] = {kDle, kNak};
  // Destination and source node (0, 0) ahead of the command, sized once.
  Bytes body(2 + command.size(), 0x00);
  std::copy(command.begin(), command.end(), body.begin() + 2);
  auto w = co_await link_->write(encode_df1_frame(body, framing_.check));
  if (!w) co_return std::unexpected(AbxError::link(w.error()));
  // Lives across the reads because a frame may arrive in several pieces. A new one for each
  // command also drops a partial frame left from an earlier exchange.
  Df1Receiver receiver(framing_.check);
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    auto n = co_await link_->read(buf);
    if (!n) co_return std::unexpected(AbxError::link(n.error()));
    if (*n == 0) co_return std::unexpected(AbxError::closed());
    std::optional<Bytes> reply;
    for (Df1Event& ev : receiver.receive(std::span<const std::uint8_t>(buf.data(), *n))) {
      if (reply) break;
      // A damaged reply fails the command at once, without waiting for the controller to send it
      // again.
      if (ev.kind == Df1Event::Kind::ChecksumError) {
        (void)co_await link_->write(kNakFrame);
        co_return std::unexpected(AbxError::protocol("DF1 reply checksum failed"));
      }
      if (ev.kind != Df1Event::Kind::Frame) continue;
      // Every good frame is acknowledged, also a stale one, or the
      // controller would send it again.
      (void)co_await link_->write(kAckFrame);
      // Removes the two node bytes that also precede the command on the way out. The size test
      // keeps begin() + 2 from passing the end of a shorter body.
      Bytes pccc = ev.body.size() > 2 ? Bytes(ev.body.begin() + 2, ev.body.end()) : Bytes{};
      if (!reply_matches(command, pccc)) continue;
      reply = std::move(pccc);
    }
    if (reply) co_return std::move(*reply);
  }
}

asio::awaitable<std::expected<Bytes, AbxError>> AbxClient::exchange(const Bytes& command) {
  if (framing_.kind == AbxFramingKind::Df1) co_return co_await exchange_df1(command);
  co_return co_await exchange_csp(command);
}

// The command is taken by value because the exchange coroutines hold just a reference to it while
// suspended; it has to live in this frame until the race is over. The timer starts before the
// exchange, so the time-out covers writing as well as waiting.
asio::awaitable<std::expected<Bytes, AbxError>> AbxClient::transact(Bytes command) {
  asio::steady_timer timer(co_await asio::this_coro::executor, reply_timeout_);
  auto r = co_await (exchange(command) || core::deadline_wait(timer));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  core::throw_if_cancelled(std::get<1>(r));
  // A TCP stream may hold half a message now; start over on a new link. A
  // serial line stays: a late reply is told apart by its TNS.
  if (framing_.kind == AbxFramingKind::Csp) link_->close();
  // Dividing by 1000.0 keeps fractions, so 2500 ms is shown as 2.5 s.
  co_return std::unexpected(
      AbxError::other(fmt::format("no reply within {} s{}", reply_timeout_.count() / 1000.0,
                                  framing_.kind == AbxFramingKind::Csp ? "; the link is closed to reconnect" : "")));
}

asio::awaitable<std::expected<Bytes, AbxError>> AbxClient::read(PcccFileType type, std::uint16_t file,
                                                                std::uint16_t element, std::size_t count) {
  // A larger request is shortened without an error, so callers must go by the size of the returned
  // data. The limit also has to fit the 8-bit casts below.
  count = std::min(count, kMaxDataBytes);
  const std::uint16_t tns = tns_.next();
  // The PLC-5 command identifies the file by number alone, while the SLC command also needs its
  // type.
  Bytes cmd = family_ == PlcFamily::Plc5 ? plc5_read_command(tns, file, element, static_cast<std::uint8_t>(count))
                                         : slc_read_command(tns, type, file, element, static_cast<std::uint8_t>(count));
  auto reply = co_await transact(std::move(cmd));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto decoded = decode_pccc_reply(*reply);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  // Compared with the shortened count. A reply with extra bytes is accepted and cut to the count
  // below.
  if (decoded->data.size() < count) {
    co_return std::unexpected(
        AbxError::protocol(fmt::format("PCCC reply carries {} of {} requested bytes", decoded->data.size(), count)));
  }
  decoded->data.resize(count);
  co_return std::move(decoded->data);
}

// Serves the write commands, whose replies matter just for success or failure: decode_pccc_reply
// supplies the error, and any data is ignored.
asio::awaitable<std::expected<void, AbxError>> AbxClient::expect_done(Bytes command) {
  auto reply = co_await transact(std::move(command));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto decoded = decode_pccc_reply(*reply);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return std::expected<void, AbxError>{};
}

asio::awaitable<std::expected<void, AbxError>> AbxClient::write_words(PcccFileType type, std::uint16_t file,
                                                                      std::uint64_t word,
                                                                      std::span<const std::uint8_t> data) {
  auto place = word_place(type, word);
  if (!place) co_return std::unexpected(AbxError::other("write beyond the last element of the file"));
  const std::uint16_t tns = tns_.next();
  // The 8-bit cast for the SLC command loses nothing: the largest element has 84 bytes, so the
  // word index is at most 41.
  Bytes cmd = family_ == PlcFamily::Plc5 ? plc5_write_command(tns, file, place->element, place->word_in_element, data)
                                         : slc_write_command(tns, type, file, place->element,
                                                             static_cast<std::uint8_t>(place->word_in_element), data);
  co_return co_await expect_done(std::move(cmd));
}

asio::awaitable<std::expected<void, AbxError>> AbxClient::write_masked(PcccFileType type, std::uint16_t file,
                                                                       std::uint64_t word, std::uint16_t mask,
                                                                       std::uint16_t value) {
  auto place = word_place(type, word);
  if (!place) co_return std::unexpected(AbxError::other("write beyond the last element of the file"));
  const std::uint16_t tns = tns_.next();
  Bytes cmd;
  if (family_ == PlcFamily::Plc5) {
    // A word inside a wider element needs the sub-element level of the address.
    std::optional<std::uint16_t> sub;
    // In a file with 2-byte elements the word inside the element is always 0, so the level is left
    // out.
    if (element_size(type) > 2) sub = place->word_in_element;
    // PLC-5 takes the bits to keep and the bits to set. Mask 0x0010 with value 0xFFFF gives 0xFFEF
    // and 0x0010, so bits outside the mask stay as they are.
    cmd = plc5_rmw_command(tns, file, place->element, sub, static_cast<std::uint16_t>(~mask),
                           static_cast<std::uint16_t>(value & mask));
  } else {
    // The SLC command takes the mask of bits to change directly, not its complement.
    cmd = slc_masked_write_command(tns, type, file, place->element, static_cast<std::uint8_t>(place->word_in_element),
                                   mask, static_cast<std::uint16_t>(value & mask));
  }
  co_return co_await expect_done(std::move(cmd));
}

}  // namespace korvidane::io::abx

KV_COROUTINE_FRAMES_END
