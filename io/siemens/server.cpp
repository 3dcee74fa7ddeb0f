/*
 * Answers S7 requests that arrive in TPKT and COTP frames out of a simulated controller memory.
 * serve_client cuts the byte stream of one connection into frames, and handle_frame turns each
 * frame into at most one reply. poll and write reach the same memory from the program's side, so a
 * value written there is what a client reads next. poller_mutex_ guards the poller, the memory has
 * its own lock, and where both are needed the poller's mutex is taken first.
 */
#include "io/siemens/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "io/siemens/cotp.hpp"
#include "io/siemens/tpkt.hpp"

namespace korvidane::io::siemens {

namespace asio = boost::asio;

SiemensServer::SiemensServer(std::vector<S7Address> addresses, CpuType cpu, std::shared_ptr<core::ServerState> state)
    : poller_(build_s7_plan(std::move(addresses))),
      memory_(std::make_shared<S7ServerMemory>()),
      state_(std::move(state)),
      cpu_(cpu) {}

Bytes SiemensServer::handle_frame(std::span<const std::uint8_t> frame, bool internal, S7ClientState& client,
                                  bool* valid) {
  // Cleared before any parsing, so that each early return below reports the frame as not taken. It
  // turns true only once a reply has been encoded.
  if (valid != nullptr) *valid = false;
  auto payload = TpktPacket::parse(frame);
  if (!payload) return {};
  auto tpdu = CotpPacket::parse(*payload);
  if (!tpdu) return {};
  CotpPacket reply;
  switch (tpdu->type) {
    case CotpPduType::ConnectionRequest:
      reply.type = CotpPduType::ConnectionConfirm;
      // The client's own reference goes back as the destination, which lets it match the confirm
      // to its request. This side names itself 1 in both kinds of confirm.
      reply.dst_ref = tpdu->src_ref;
      reply.src_ref = 1;
      reply.class_options = tpdu->class_options;
      // The request's parameters are filtered, not echoed whole: of the codes in the codec test,
      // 0xC3 and 0x87 are dropped.
      reply.parameters = cr_params_for_cc(tpdu->parameters);
      break;
    case CotpPduType::DisconnectRequest:
      reply.type = CotpPduType::DisconnectConfirm;
      reply.dst_ref = tpdu->src_ref;
      reply.src_ref = 1;
      break;
    case CotpPduType::Data:
    case CotpPduType::ExpeditedData: {
      // A data TPDU without payload, such as 02 F0 80, gets no reply and is neither counted nor
      // logged.
      if (tpdu->data.empty()) return {};
      auto request = S7Packet::parse(tpdu->data);
      if (!request) return {};
      auto answer = s7_respond(*request, *memory_, cpu_, client);
      if (!answer) return {};
      reply = CotpPacket::data_tpdu(0x80, answer->encode());
      break;
    }
    default: return {};
  }
  Bytes out = TpktPacket::encode(reply.encode());
  if (valid != nullptr) *valid = true;
  // Internal callers leave here, before the counter, the log and the reply switch, so they get
  // their answer even while replies are switched off.
  if (internal) return out;
  state_->count_ext_read();
  std::vector<std::pair<std::string, std::string>> row{{"ReqLen", std::to_string(frame.size())},
                                                       {"RespLen", std::to_string(out.size())}};
  const bool send = state_->replies_enabled();
  // With replies off the request is still counted, logged with the length of the withheld reply,
  // and reported as valid. Only the frame itself is held back.
  if (!send) row.emplace_back("DisabledReply", "true");
  state_->push_log(std::move(row));
  if (!send) return {};
  return out;
}

asio::awaitable<void> SiemensServer::serve_client(core::CommPtr comm, bool internal) {
  Bytes buffer(8192);
  // Bytes received but not yet handled. A read may end in the middle of a frame or bring several,
  // so this outlives the single read.
  Bytes collected;
  S7ClientState client;
  while (comm->is_ok()) {
    auto n = co_await comm->read(buffer);
    if (!n || *n == 0) break;
    collected.insert(collected.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    std::size_t pos = 0;
    while (collected.size() - pos > 3) {
      const std::size_t len = TpktPacket::length_field(std::span(collected).subspan(pos));
      // A length below the 4 header bytes gives no way to find the next frame, and a length of 0
      // would never advance the loop. All collected bytes are dropped and the connection stays
      // open.
      if (len < 4) {
        pos = collected.size();
        break;
      }
      if (collected.size() - pos < len) break;
      bool valid = false;
      Bytes reply = handle_frame(std::span(collected).subspan(pos, len), internal, client, &valid);
      pos += len;
      if (valid) comm->note_request();
      if (reply.empty()) continue;
      auto w = co_await comm->write(reply);
      if (!w) co_return;
    }
    // Handled frames are removed once per read and an unfinished one moves to the front: 30 bytes
    // holding one frame of 22 leave 8 for the next round.
    collected.erase(collected.begin(), collected.begin() + static_cast<std::ptrdiff_t>(pos));
  }
}

std::vector<core::PollValue> SiemensServer::poll() {
  std::lock_guard guard(poller_mutex_);
  return poller_.poll_now([this](const core::VarRequest<S7Key>& r) -> std::expected<Bytes, core::IoError> {
    // Taken anew for each block, so clients can change the memory between two blocks of one poll.
    auto lock = memory_->lock();
    auto bytes = memory_->read(r.key, r.start, r.len);
    if (!bytes) return std::unexpected(core::IoError::other("address out of range"));
    return std::move(*bytes);
  });
}

std::expected<void, core::IoError> SiemensServer::write(std::string_view name, const core::JsonValue& value) {
  std::lock_guard guard(poller_mutex_);
  const auto t0 = std::chrono::steady_clock::now();
  const S7PollVar* found = poller_.find(name);
  if (found == nullptr) return {};
  if (!found->a.left_out.empty()) {
    return std::unexpected(core::IoError::other(fmt::format("cannot write '{}': {}", name, found->a.left_out)));
  }
  auto place = S7Protocol{}.get_var(0, *found);
  const std::uint64_t offset = place->second.offset;
  const std::uint64_t len = core::var_span_bytes(place->second.bit, found->a.size_in_bits);
  std::expected<void, core::IoError> result;
  {
    // Read, change and store under one lock, so that the bits around the
    // variable keep what clients wrote.
    auto lock = memory_->lock();
    auto image = memory_->read(place->first, offset, len);
    if (!image) {
      result = std::unexpected(core::IoError::other("address out of range"));
    } else if (auto placed = core::set_var(found->a.size_in_bits, found->a.type_name, offset, place->second.bit, offset,
                                           value, *image, core::Endian::Big);
               !placed) {
      result = std::unexpected(core::IoError::other(placed.error().text));
    } else if (!memory_->write(place->first, offset, *image)) {
      result = std::unexpected(core::IoError::other("simulated memory is full"));
    }
  }
  // Conversion and memory failures are counted as failed writes. Unknown and left-out names
  // returned earlier and do not reach the statistics.
  poller_.poll_stats().advance_write(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), result.has_value());
  return result;
}

}  // namespace korvidane::io::siemens
