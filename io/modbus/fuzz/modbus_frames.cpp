// The Modbus client on what a device answers. The first byte picks the framing
// (TCP stream, UDP datagram, RTU, ASCII); the rest is what arrives. A stream is
// read reply after reply the way the client reads it, exactly the bytes the
// parser asks for; a datagram is decoded whole. Every reply that parses must
// encode in the same framing to bytes that parse to the same reply.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "io/modbus/frame.hpp"

using namespace korvidane::io::modbus;

namespace {

bool same(const ModbusReply& a, const ModbusReply& b) {
  return a.unit_id == b.unit_id && a.function == b.function && a.data == b.data && a.transaction_id == b.transaction_id;
}

ModbusRequest as_request(const ModbusReply& r) {
  ModbusRequest q;
  q.data = r.data;
  q.transaction_id = r.transaction_id;
  q.unit_id = r.unit_id;
  q.function = r.function;
  return q;
}

// Parses one reply off `bytes`, consuming what the parser took; none when the
// input ends first.
std::optional<std::expected<ModbusReply, ModbusError>> read_one(ModbusFraming framing,
                                                                std::span<const std::uint8_t>& bytes) {
  ReplyParser parser(framing);
  while (!parser.done()) {
    const std::size_t n = parser.need();
    if (n == 0 || n > bytes.size()) return std::nullopt;
    parser.feed(bytes.first(n));
    bytes = bytes.subspan(n);
  }
  return parser.take();
}

void check_round_trip(ModbusFraming framing, const ModbusReply& reply) {
  auto frame = build_request_frame(as_request(reply), framing, 0);
  std::span<const std::uint8_t> again(frame);
  auto parsed =
      framing == ModbusFraming::MbapDatagram ? std::optional(decode_mbap_datagram(again)) : read_one(framing, again);
  if (!parsed || !*parsed || !same(**parsed, reply)) std::abort();
  if (framing != ModbusFraming::MbapDatagram && !again.empty()) std::abort();  // the whole frame, no more
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto framing = static_cast<ModbusFraming>(data[0] % 4);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::uint8_t asked = rest.empty() ? 3 : static_cast<std::uint8_t>(rest[0] & 0x7F);
  if (framing == ModbusFraming::MbapDatagram) {
    auto reply = decode_mbap_datagram(rest);
    if (!reply) return 0;
    check_round_trip(framing, *reply);
    (void)check_reply(*reply, asked, [](const std::string&) {});
    return 0;
  }
  while (!rest.empty()) {
    auto reply = read_one(framing, rest);
    if (!reply) break;
    if (!*reply) continue;  // the client drops such a reply and reads the next
    // An ASCII reply carries no transaction id.
    if (framing == ModbusFraming::Ascii && (*reply)->transaction_id != 0) std::abort();
    check_round_trip(framing, **reply);
    (void)check_reply(std::move(**reply), asked, [](const std::string&) {});
  }
  return 0;
}
