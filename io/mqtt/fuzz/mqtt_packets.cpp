// MQTT packets as a peer sends them: the first byte picks the connection's
// version and how the rest arrives in pieces; the pieces are gathered in one
// buffer as the client and the broker do, and packets are cut from its front
// until it needs more or fails. Every packet read must encode and read back
// equal.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "io/mqtt/packet.hpp"
#include "tests/support/scripted_comm.hpp"

using namespace korvidane::io::mqtt;

namespace {

// What a packet reads back as after encoding: the fields the writer leaves
// out come back at their defaults.
Packet as_written(Packet packet, ProtocolVersion version) {
  if (auto* ack = std::get_if<PubAck>(&packet)) ack->reason = 0;
  if (auto* unsub = std::get_if<UnsubAck>(&packet); unsub && version != ProtocolVersion::V5) unsub->filter_count = 1;
  if (auto* bye = std::get_if<Disconnect>(&packet); bye && version != ProtocolVersion::V5) bye->reason = 0;
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ProtocolVersion version = data[0] % 3 == 0   ? ProtocolVersion::V31
                                  : data[0] % 3 == 1 ? ProtocolVersion::V311
                                                     : ProtocolVersion::V5;
  const std::size_t max_body = (data[0] & 0x80) ? 256 : kMaxRemainingLength;
  const auto pieces = korvidane::fuzzing::cut(std::span(data + 1, size - 1), data[0] >> 2);
  Bytes buffer;
  for (const auto& piece : pieces) {
    buffer.insert(buffer.end(), piece.begin(), piece.end());
    for (;;) {
      auto result = try_parse(buffer, version, max_body);
      if (std::holds_alternative<NeedMore>(result)) break;
      if (std::holds_alternative<MqttError>(result)) return 0;
      auto& parsed = std::get<Parsed>(result);
      if (parsed.size == 0 || parsed.size > buffer.size()) std::abort();
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(parsed.size));
      const ProtocolVersion own =
          std::holds_alternative<Connect>(parsed.packet) ? std::get<Connect>(parsed.packet).version : version;
      const Bytes again = encode(parsed.packet, own);
      auto back = try_parse(again, own);
      auto* reread = std::get_if<Parsed>(&back);
      if (reread == nullptr || reread->size != again.size()) std::abort();
      if (!(as_written(reread->packet, own) == as_written(parsed.packet, own))) std::abort();
    }
  }
  return 0;
}
