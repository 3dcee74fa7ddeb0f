#include "io/modbus/client.hpp"
#include "io/modbus/frame.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/deadline.hpp"

#include <algorithm>
#include <optional>

namespace korvidane::io::modbus {

namespace asio = boost::asio;

namespace {
// The MBAP frame of a read request, appended to `out`.
void append_read_request(Bytes& out, const ModbusBlockRequest& r, std::uint16_t tid) {
  core::WireWriter w(out);
  w.u16be(tid);
  w.u16be(0);  // protocol id
  w.u16be(6);  // unit id, function code, start, quantity
  w.u8(r.slave);
  w.u8(read_function(r.area));
  w.u16be(r.start);
  w.u16be(r.quantity);
}
}  // namespace

ModbusRequest read_request_record(const ModbusBlockRequest& r, std::uint16_t tid) {
  ModbusRequest q;
  core::WireWriter w(q.data);
  w.u16be(r.start);
  w.u16be(r.quantity);
  q.transaction_id = tid;
  q.unit_id = r.slave;
  q.function = read_function(r.area);
  return q;
}

asio::awaitable<std::expected<ModbusReply, ModbusError>> read_reply(core::Comm& comm, ModbusFraming framing) {
  ReplyParser parser(framing);
  std::uint8_t small[8];
  Bytes big;
  while (!parser.done()) {
    std::size_t n = parser.need();
    std::span<std::uint8_t> buf;
    if (n <= sizeof small)
      buf = std::span<std::uint8_t>(small, n);
    else {
      big.resize(n);
      buf = big;
    }
    auto r = co_await core::read_full(comm, buf);
    if (!r) co_return std::unexpected(ModbusError::comm(r.error()));
    if (!*r) co_return std::unexpected(ModbusError::closed());
    parser.feed(buf);
  }
  co_return parser.take();
}

std::expected<Bytes, ModbusError> read_payload(const ModbusReply& reply) {
  if (reply.data.empty()) return Bytes{};
  core::WireReader in(reply.data);
  const core::ByteSpan payload = in.counted_u8();
  if (!in.ok()) return std::unexpected(ModbusError::protocol("short read payload"));
  return Bytes(payload.begin(), payload.end());
}

std::expected<void, ModbusError> check_write_ack(const char* op, std::uint16_t start, std::uint16_t quantity,
                                                 const Bytes& d) {
  if (d.size() < 4) return {};
  core::WireReader in(d);
  const std::uint16_t addr = in.u16be();
  const std::uint16_t count = in.u16be();
  if (addr != start || count != quantity)
    return std::unexpected(
        ModbusError::protocol(fmt::format("{} ack mismatch: expected addr={:#06x} count={}, got addr={:#06x} count={}",
                                          op, start, quantity, addr, count)));
  return {};
}

ModbusClient::ModbusClient(core::CommPtr comm, ModbusFraming framing, core::MessageLog log)
    : comm_(std::move(comm)), framing_(framing), log_(std::move(log)) {}

ModbusClient::ModbusClient(core::DatagramTransportPtr transport, core::DatagramEndpoint peer,
                           std::chrono::milliseconds timeout, std::uint32_t retries, core::MessageLog log)
    : datagram_(std::move(transport)),
      peer_(std::move(peer)),
      datagram_timeout_(timeout),
      retries_(retries),
      recv_buffer_(9216, 0),
      framing_(ModbusFraming::MbapDatagram),
      log_(std::move(log)) {}

ModbusClient::~ModbusClient() = default;
ModbusClient::ModbusClient(ModbusClient&&) noexcept = default;
ModbusClient& ModbusClient::operator=(ModbusClient&&) noexcept = default;

bool ModbusClient::is_ok() const { return comm_ ? comm_->is_ok() : datagram_ && datagram_->is_ok(); }

asio::awaitable<std::expected<ModbusReply, ModbusError>> ModbusClient::read_stream_reply(Deadline deadline) {
  auto reply = co_await core::within_deadline(deadline, next_reply());
  if (reply) co_return std::move(*reply);
  comm_->close();
  co_return std::unexpected(timed_out());
}

asio::awaitable<std::expected<ModbusReply, ModbusError>> ModbusClient::next_reply() {
  if (framing_ == ModbusFraming::MbapStream) co_return co_await next_mbap_reply();
  co_return co_await read_reply(*comm_, framing_);
}

asio::awaitable<std::expected<ModbusReply, ModbusError>> ModbusClient::next_mbap_reply() {
  constexpr std::size_t kChunk = 4096;
  for (;;) {
    const std::size_t have = rx_end_ - rx_begin_;
    std::size_t want = kMbapHeader;
    if (have >= kMbapHeader) {
      core::WireReader frame(core::ByteSpan(rx_.data() + rx_begin_, have));
      const std::size_t len = frame.u16be_at(kMbapLengthAt);
      want = kMbapHeader + len;
      if (len < 2 && have >= want) {
        // A frame without unit id and function code answers nothing. One is
        // a glitch; a run of them is a peer that keeps the link busy without
        // ever answering, and the link is given up like a silent one.
        rx_begin_ += want;
        if (rx_begin_ == rx_end_) rx_begin_ = rx_end_ = 0;
        if (++empty_run_ < kEmptyFrameRun) co_return std::unexpected(ModbusError::protocol("empty reply"));
        comm_->close();
        co_return std::unexpected(ModbusError::protocol(
            fmt::format("{} empty replies in a row; the link is closed to reconnect", kEmptyFrameRun)));
      }
      if (have >= want) {
        empty_run_ = 0;
        ModbusReply r;
        r.transaction_id = frame.u16be();
        frame.skip(kMbapHeader - 2);
        r.unit_id = frame.u8();
        r.function = frame.u8();
        const core::ByteSpan data = frame.bytes(want - kMbapPduAt);
        r.data.assign(data.begin(), data.end());
        rx_begin_ += want;
        if (rx_begin_ == rx_end_) rx_begin_ = rx_end_ = 0;
        co_return r;
      }
    }
    // Room for the rest of this reply and whatever else has arrived.
    if (rx_begin_ > 0) {
      std::copy(rx_.begin() + static_cast<std::ptrdiff_t>(rx_begin_),
                rx_.begin() + static_cast<std::ptrdiff_t>(rx_end_), rx_.begin());
      rx_end_ = have;
      rx_begin_ = 0;
    }
    if (rx_.size() < std::max(want, kChunk)) rx_.resize(std::max(want, kChunk));
    auto n = co_await comm_->read(std::span<std::uint8_t>(rx_.data() + rx_end_, rx_.size() - rx_end_));
    if (!n) co_return std::unexpected(ModbusError::comm(n.error()));
    if (*n == 0) co_return std::unexpected(ModbusError::closed());
    rx_end_ += *n;
  }
}

ModbusError ModbusClient::timed_out() const {
  return ModbusError::other(
             fmt::format("no reply within {} s; the link is closed to reconnect", reply_timeout_.count() / 1000.0))
      .because(core::ErrorKind::TimedOut);
}

asio::awaitable<std::expected<ModbusReply, ModbusError>> ModbusClient::transact(Bytes data, std::uint8_t unit,
                                                                                std::uint8_t function) {
  ModbusRequest req{std::move(data), take_tid(), unit, function};
  Bytes frame = build_request_frame(req, framing_, 0);
  std::expected<ModbusReply, ModbusError> reply;
  if (comm_) {
    auto w = co_await comm_->write(frame);
    if (!w) co_return std::unexpected(ModbusError::comm(w.error()));
    // The deadline belongs to this request: frames for other transactions
    // (a late reply to an abandoned request, a confused peer) are dropped
    // and never buy the request more time. RTU and ASCII carry no id.
    const Deadline deadline = reply_deadline();
    for (;;) {
      reply = co_await read_stream_reply(deadline);
      if (!reply || framing_ != ModbusFraming::MbapStream || reply->transaction_id == req.transaction_id) break;
    }
  } else {
    auto r = co_await core::datagram_request(*datagram_, peer_, frame, recv_buffer_,
                                             std::chrono::duration_cast<std::chrono::nanoseconds>(datagram_timeout_),
                                             retries_, lost_);
    if (!r) co_return std::unexpected(ModbusError::comm(r.error()));
    if (!*r) co_return std::unexpected(ModbusError::no_reply());
    reply = decode_mbap_datagram(**r);
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return check_reply(std::move(*reply), function, [this](const std::string& t) { notice(t); });
}

asio::awaitable<std::vector<BlockResult>> ModbusClient::read_blocks(std::span<const ModbusBlockRequest> requests,
                                                                    std::size_t limit) {
  std::vector<BlockResult> out;
  out.reserve(requests.size());
  // Transaction ids in flight differ, as the window stays far below 65536.
  limit = std::clamp<std::size_t>(limit, 1, kMaxFramesInFlight);
  if (limit >= 2 && comm_ && framing_ == ModbusFraming::MbapStream) {
    std::vector<std::optional<BlockResult>> slots(requests.size());
    Window window{requests, slots, limit, tid_};
    window.deadline = reply_deadline();
    // The window's deadline follows its oldest unanswered request; the timer
    // reads it only when it fires, and stays set from cycle to cycle.
    const bool in_time = co_await watch_.run(window.deadline, read_window(window));
    tid_ = static_cast<std::uint16_t>(window.first_tid + window.sent);
    if (!in_time) {
      comm_->close();
      // The requests in flight fail for want of a reply; those not yet sent find the link closed.
      for (std::size_t i = window.oldest; i < slots.size(); ++i) {
        if (slots[i]) continue;
        const ModbusError why = i < window.sent ? timed_out() : ModbusError::closed();
        slots[i] = std::unexpected(why.as_protocol());
      }
    }
    for (auto& slot : slots) {
      if (slot)
        out.push_back(std::move(*slot));
      else
        out.push_back(std::unexpected(ModbusError::protocol("operation cancelled").because(core::ErrorKind::Cancelled)));
    }
    co_return out;
  }
  for (const auto& r : requests) {
    auto req = read_request_record(r, 0);
    auto reply = co_await transact(std::move(req.data), req.unit_id, req.function);
    if (!reply)
      out.push_back(std::unexpected(std::move(reply.error())));
    else
      out.push_back(read_payload(*reply));
  }
  co_return out;
}

bool ModbusClient::reply_buffered() const {
  const std::size_t have = rx_end_ - rx_begin_;
  if (have < kMbapHeader) return false;
  return have >= kMbapHeader + core::WireReader(core::ByteSpan(rx_.data() + rx_begin_, have)).u16be_at(kMbapLengthAt);
}

asio::awaitable<std::expected<void, ModbusError>> ModbusClient::send_more(Window& w) {
  // The window spans `limit` requests from the oldest unanswered one, so the
  // transaction ids in flight never repeat.
  const std::size_t n = std::min(w.requests.size() - w.sent, w.oldest + w.limit - w.sent);
  if (n == 0) co_return std::expected<void, ModbusError>{};
  tx_.clear();
  for (std::size_t i = w.sent; i < w.sent + n; ++i)
    append_read_request(tx_, w.requests[i], static_cast<std::uint16_t>(w.first_tid + i));
  auto written = co_await comm_->write(tx_);
  if (!written) co_return std::unexpected(ModbusError::comm(written.error()));
  const auto now = std::chrono::steady_clock::now();
  sent_at_.resize(w.sent + n, now);
  if (w.oldest == w.sent) w.deadline = now + reply_timeout_;
  w.sent += n;
  co_return std::expected<void, ModbusError>{};
}

asio::awaitable<void> ModbusClient::read_window(Window& w) {
  auto fail_rest = [&](const ModbusError& e) {
    for (std::size_t i = w.oldest; i < w.slots.size(); ++i)
      if (!w.slots[i]) w.slots[i] = std::unexpected(e.as_protocol());
  };
  sent_at_.clear();
  if (auto sent = co_await send_more(w); !sent) {
    fail_rest(sent.error());
    co_return;
  }
  while (w.answered < w.requests.size()) {
    auto reply = co_await next_reply();
    if (!reply) {
      // A passed deadline (or a stop) cancelled the read: the caller tells the blocks why.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) fail_rest(reply.error());
      co_return;
    }
    // Requests in flight have consecutive transaction ids from the oldest on;
    // anything else is not ours (or no longer awaited).
    const std::size_t i = w.oldest + static_cast<std::uint16_t>(reply->transaction_id - (w.first_tid + w.oldest));
    if (i < w.sent && !w.slots[i]) {
      // A reply of another function answers some other request: its data are
      // not this block's values.
      auto& slot = w.slots[i];
      auto checked = check_reply(std::move(*reply), read_function(w.requests[i].area),
                                 [this](const std::string& t) { notice(t); });
      if (checked)
        slot = read_payload(*checked);
      else
        slot = std::unexpected(std::move(checked.error()));
      ++w.answered;
      while (w.oldest < w.sent && w.slots[w.oldest]) ++w.oldest;
      if (w.oldest < w.sent) w.deadline = sent_at_[w.oldest] + reply_timeout_;
    }
    // Every reply already read is taken before the next requests go out, all
    // in one write: the write also carries our acknowledgement of the replies,
    // which a device with Nagle's algorithm on waits for before it sends more.
    if (reply_buffered()) continue;
    if (auto sent = co_await send_more(w); !sent) {
      fail_rest(sent.error());
      co_return;
    }
  }
}

asio::awaitable<std::expected<void, ModbusError>> ModbusClient::write_registers(std::uint8_t unit, std::uint16_t start,
                                                                                std::span<const std::uint16_t> values) {
  Bytes d;
  d.reserve(5 + 2 * values.size());
  core::WireWriter w(d);
  w.u16be(start);
  w.u16be(static_cast<std::uint16_t>(values.size()));
  w.u8(static_cast<std::uint8_t>(2 * values.size()));
  for (auto v : values) w.u16be(v);
  auto reply = co_await transact(std::move(d), unit, kFcWriteMultipleRegisters);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return check_write_ack("write_registers", start, static_cast<std::uint16_t>(values.size()), reply->data);
}

asio::awaitable<std::expected<void, ModbusError>> ModbusClient::write_coils(std::uint8_t unit, std::uint16_t start,
                                                                            std::span<const std::uint8_t> values) {
  Bytes d;
  std::size_t n = (values.size() + 7) / 8;
  d.reserve(5 + n);
  core::WireWriter w(d);
  w.u16be(start);
  w.u16be(static_cast<std::uint16_t>(values.size()));
  w.u8(static_cast<std::uint8_t>(n));
  std::size_t at = d.size();
  d.resize(at + n, 0);
  for (std::size_t j = 0; j < values.size(); ++j)
    if (values[j]) d[at + j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
  auto reply = co_await transact(std::move(d), unit, kFcWriteMultipleCoils);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return check_write_ack("write_coils", start, static_cast<std::uint16_t>(values.size()), reply->data);
}

}  // namespace korvidane::io::modbus
