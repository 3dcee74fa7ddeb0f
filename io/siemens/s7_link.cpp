/*
 * Carries S7 jobs over TPKT and COTP, from opening the session to pairing each reply with its
 * request. A job is numbered and handed to exchange, which wraps it in a COTP data unit, writes it
 * and then reads frames until a unit with the end mark completes the reply. Bytes beyond a frame
 * stay in the connection for the next read, so exchanges on one connection must run one after
 * another. connect_s7_tcp has to succeed before jobs make sense.
 */
#include "io/siemens/s7_link.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/deadline.hpp"

namespace korvidane::io::siemens {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The longest S7 PDU: its header and the two 16-bit lengths of parameter and data.
constexpr std::size_t kMaxPduBytes = 12 + 2 * std::size_t{0xFFFF};

}  // namespace

asio::awaitable<std::expected<S7Packet, SiemensError>> S7Link::job(Bytes parameter, Bytes data) {
  S7Packet req;
  req.type = S7Rosctr::Job;
  req.pdu_ref = next_pdu_ref();
  req.parameter = std::move(parameter);
  req.data = std::move(data);
  // req lives in the coroutine frame, so the reference handed to exchange stays valid across its
  // suspensions.
  auto reply = co_await exchange(req);
  // Only a reply that arrived is compared; a transport error passes through unchanged below. After
  // a mismatch a late reply could be taken for the answer to the following job, hence the drop.
  if (reply && reply->pdu_ref != req.pdu_ref) {
    drop();
    co_return std::unexpected(SiemensError::protocol(
        fmt::format("reply PDU reference {} does not match request {}", reply->pdu_ref, req.pdu_ref)));
  }
  co_return reply;
}

asio::awaitable<std::expected<void, SiemensError>> S7Connection::write_tpdu(const CotpPacket& tpdu) {
  Bytes frame = TpktPacket::encode(tpdu.encode());
  // frame is a local of the coroutine, so its bytes outlive the suspended write.
  auto w = co_await comm_->write(frame);
  if (!w) co_return std::unexpected(SiemensError::transport(w.error()));
  co_return std::expected<void, SiemensError>{};
}

asio::awaitable<std::expected<Bytes, SiemensError>> S7Connection::read_frame_untimed() {
  Bytes buffer(8192);
  for (;;) {
    // Four bytes are the TPKT header, which must be complete before its length field can be read.
    // Leftovers are tried before reading, so two frames that arrived in one read are returned by
    // two calls without touching the stream again.
    if (collected_.size() >= 4) {
      const std::size_t len = TpktPacket::length_field(collected_);
      // The length counts the header too. A length of 0 would cut an empty frame and consume
      // nothing, leaving every later call at the same bytes.
      if (len < 4) {
        // No frame can start here; the stream is out of step.
        collected_.clear();
        comm_->close();
        co_return std::unexpected(SiemensError::protocol("TPKT length below 4"));
      }
      if (collected_.size() >= len) {
        Bytes frame(collected_.begin(), collected_.begin() + static_cast<std::ptrdiff_t>(len));
        // The frame is removed before it is parsed, so a frame that fails to parse is not met
        // again.
        collected_.erase(collected_.begin(), collected_.begin() + static_cast<std::ptrdiff_t>(len));
        co_return TpktPacket::parse(frame);
      }
    }
    // Once the stream is down no more bytes can complete the frame, so what is left goes to the
    // parser, which decides the result, and the buffer ends up empty.
    if (!comm_->is_ok()) {
      Bytes rest = std::move(collected_);
      collected_.clear();
      co_return TpktPacket::parse(rest);
    }
    auto n = co_await comm_->read(buffer);
    if (!n) co_return std::unexpected(SiemensError::transport(n.error()));
    if (*n == 0) co_return std::unexpected(SiemensError::connection_closed());
    collected_.insert(collected_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<std::expected<Bytes, SiemensError>> S7Connection::read_frame() {
  asio::steady_timer timer(co_await asio::this_coro::executor, reply_timeout_);
  // Whichever finishes first cancels the other: index 0 is the frame, index 1 the timer. The
  // time-out covers one frame, so a reply in three units may take up to three times as long.
  auto r = co_await (read_frame_untimed() || core::deadline_wait(timer));
  if (r.index() == 1) {
    core::throw_if_cancelled(std::get<1>(r));
    comm_->close();
    co_return std::unexpected(SiemensError::protocol(fmt::format("no reply within {} ms", reply_timeout_.count())));
  }
  co_return std::move(std::get<0>(r));
}

asio::awaitable<std::expected<S7Packet, SiemensError>> S7Connection::exchange(const S7Packet& request) {
  // The top bit is set and the low 7 bits count, so the byte runs from 0x80 to 0xFF and then
  // starts at 0x80 again. The counter moves on even if the write fails.
  const std::uint8_t nr = static_cast<std::uint8_t>(0x80 | data_counter_);
  data_counter_ = static_cast<std::uint8_t>((data_counter_ + 1) % 128);
  if (auto w = co_await write_tpdu(CotpPacket::data_tpdu(nr, request.encode())); !w)
    co_return std::unexpected(w.error());
  // A reply may come in several data units; an empty one without the end
  // mark (the early acknowledge of some controllers) carries nothing.
  Bytes payload;
  for (;;) {
    auto frame = co_await read_frame();
    if (!frame) co_return std::unexpected(frame.error());
    auto tpdu = CotpPacket::parse(*frame);
    if (!tpdu) co_return std::unexpected(tpdu.error());
    if (tpdu->type == CotpPduType::Data) {
      // Data units without the end mark would otherwise be collected for as
      // long as they come, each frame within the reply time.
      if (payload.size() + tpdu->data.size() > kMaxPduBytes) {
        comm_->close();
        co_return std::unexpected(SiemensError::protocol("reply longer than any S7 PDU"));
      }
      payload.insert(payload.end(), tpdu->data.begin(), tpdu->data.end());
      // Units are joined until the end mark; an empty unit without it adds nothing and just leads
      // to the next read.
      if (!tpdu->end_of_unit()) continue;
    } else if (tpdu->type == CotpPduType::DisconnectRequest) {
      comm_->close();
      co_return std::unexpected(SiemensError::connection_closed());
    } else {
      payload = std::move(tpdu->data);
    }
    co_return S7Packet::parse(payload);
  }
}

asio::awaitable<std::expected<std::unique_ptr<S7Connection>, SiemensError>> connect_s7_tcp(
    core::CommPtr comm, std::vector<std::uint8_t> dst_tsap, std::uint16_t pdu_length,
    std::chrono::milliseconds reply_timeout) {
  auto conn = std::make_unique<S7Connection>(std::move(comm), reply_timeout);
  CotpPacket cr;
  cr.type = CotpPduType::ConnectionRequest;
  cr.src_ref = 1;
  cr.parameters = {
      {kParamTpduSize, {0x0A}}, {kParamCallingTsap, {0x01, 0x00}}, {kParamCalledTsap, std::move(dst_tsap)}};
  if (auto w = co_await conn->write_tpdu(cr); !w) co_return std::unexpected(w.error());
  auto frame = co_await conn->read_frame();
  if (!frame) co_return std::unexpected(frame.error());
  auto cc = CotpPacket::parse(*frame);
  if (!cc) co_return std::unexpected(cc.error());
  // Setup communication is an S7 job and needs the COTP connection, so it is sent only after the
  // confirm.
  if (cc->type != CotpPduType::ConnectionConfirm)
    co_return std::unexpected(SiemensError::protocol("expected COTP Connection Confirm, got " + cotp_type_name(*cc)));
  auto setup = co_await conn->job(encode_setup_param(1, 1, pdu_length), {});
  if (!setup) co_return std::unexpected(setup.error());
  // A reply without a readable length counts as agreement to what was asked. Asking for 480 gives
  // 240 if 240 is confirmed, and stays 480 if 960 is confirmed.
  std::uint16_t agreed = setup_pdu_length(setup->parameter).value_or(pdu_length);
  conn->set_pdu_length(std::min(agreed, pdu_length));
  co_return conn;
}

}  // namespace korvidane::io::siemens
