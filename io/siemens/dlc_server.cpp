// The simulated controller on raw Ethernet: one loop serves every peer MAC,
// each with a class 4 connection record of its own.

#include <list>
#include <map>

#include "core/datagram.hpp"
#include "io/siemens/server.hpp"
#include "io/siemens/tp4.hpp"

namespace korvidane::io::siemens {

namespace asio = boost::asio;

namespace {

// Records and reassembly are bounded: a peer map that is full forgets the
// peer heard from least recently, and a request larger than any PDU is
// dropped rather than collected.
constexpr std::size_t kMaxPeers = 256;
constexpr std::size_t kMaxRequest = 65536;
constexpr std::size_t kMaxReplyData = 1017;
// Sent in the confirm and in each acknowledgement, so a peer is granted one data unit at a time.
constexpr std::uint8_t kLocalCredit = 1;
// The same for every peer, because sessions are found by MAC address and not by reference.
constexpr Tp4Ref kLocalRef{0x01, 0x00};

// State of one peer, kept in the map under its MAC address. A disconnect only clears connected;
// the record stays until a new connection request resets it or the full map evicts it.
struct Tp4PeerSession {
  Bytes reassembly;
  // Set when a fragment would push reassembly past kMaxRequest; the request is then dropped at its
  // end mark.
  bool overflow = false;
  // The data unit number expected next, which is also the number each acknowledgement carries.
  std::uint32_t recv_nr = 0;
  std::uint32_t send_nr = 0;
  Tp4Ref remote_ref{};
  std::uint16_t peer_credit = 1;
  bool connected = false;
  bool first_request_done = false;
  S7ClientState client;
  // Value of the loop's counter, not a time; it only orders peers by recency.
  std::uint64_t last_heard = 0;
};

// Builds the confirm with the peer's reference as destination and kLocalRef as source. The first
// byte stays 0 until the parameters are in, then becomes the size less itself: 6 when there are
// none.
Bytes connection_confirm(const Tp4Pdu& cr) {
  Bytes out{0x00,
            static_cast<std::uint8_t>(0xD0 | kLocalCredit),
            cr.src_ref[0],
            cr.src_ref[1],
            kLocalRef[0],
            kLocalRef[1],
            cr.class_options};
  for (const auto& p : cr_params_for_tp4_cc(cr.parameters)) {
    out.push_back(p.code);
    out.push_back(static_cast<std::uint8_t>(p.value.size()));
    out.insert(out.end(), p.value.begin(), p.value.end());
  }
  out[0] = static_cast<std::uint8_t>(out.size() - 1);
  return out;
}

}  // namespace

// Handles one frame through to its replies before receiving the next, so the peer map needs no
// lock. Frames that do not decode are skipped before a record is made for their sender.
asio::awaitable<void> SiemensServer::serve_datagram(core::DatagramTransportPtr transport) {
  std::map<core::MacAddress, Tp4PeerSession> peers;
  std::uint64_t clock = 0;
  Bytes buffer(9216);
  while (transport->is_ok()) {
    // An empty result goes back to the is_ok check, so the timeout bounds how long a closed
    // transport goes unnoticed on a quiet network.
    auto got = co_await transport->recv_from(buffer, std::chrono::milliseconds(500));
    if (!got) co_return;
    if (!*got) continue;
    const auto* mac = std::get_if<core::MacAddress>(&(*got)->from);
    if (!mac) continue;
    const std::size_t frame_len = (*got)->size;
    auto tpdu = llc_decode(std::span(buffer).first(frame_len));
    if (!tpdu) continue;
    auto pdu = Tp4Pdu::decode(*tpdu);
    if (!pdu) continue;

    auto it = peers.find(*mac);
    if (it == peers.end()) {
      if (peers.size() >= kMaxPeers) {
        // The counter gives every decoded unit a distinct value, so the smallest belongs to
        // exactly one peer.
        auto oldest = peers.begin();
        for (auto p = peers.begin(); p != peers.end(); ++p)
          if (p->second.last_heard < oldest->second.last_heard) oldest = p;
        peers.erase(oldest);
      }
      it = peers.emplace(*mac, Tp4PeerSession{}).first;
    }
    Tp4PeerSession& peer = it->second;
    peer.last_heard = ++clock;

    std::vector<Bytes> out;
    bool request_done = false;
    switch (pdu->kind) {
      // A repeated request also starts over: numbering returns to 0, a partial request is lost,
      // and the S7 client state, with its PDU length, is set afresh.
      case Tp4Pdu::Kind::ConnectionRequest:
        peer.remote_ref = pdu->src_ref;
        peer.peer_credit = pdu->credit == 0 ? 1 : pdu->credit;
        peer.reassembly.clear();
        peer.overflow = false;
        peer.recv_nr = 0;
        peer.send_nr = 0;
        peer.connected = true;
        peer.first_request_done = false;
        peer.client = S7ClientState{};
        out.push_back(connection_confirm(*pdu));
        break;
      case Tp4Pdu::Kind::DisconnectRequest:
        peer.connected = false;
        out.push_back({0x05, 0xC0, peer.remote_ref[0], peer.remote_ref[1], kLocalRef[0], kLocalRef[1]});
        break;
      case Tp4Pdu::Kind::Data: {
        if (!peer.connected) break;
        if (pdu->number != peer.recv_nr) {
          // A repeat (or a gap): acknowledge what is expected, keep nothing.
          out.push_back(Tp4Pdu::encode_ak(peer.remote_ref, peer.recv_nr, kLocalCredit));
          break;
        }
        // A fragment that is too much is still numbered and acknowledged below, so the peer can go
        // on to the end mark.
        if (peer.reassembly.size() + pdu->data.size() > kMaxRequest)
          peer.overflow = true;
        else
          peer.reassembly.insert(peer.reassembly.end(), pdu->data.begin(), pdu->data.end());
        // Advances before any acknowledgement is built: after accepting unit 0 the peer is told 1.
        peer.recv_nr = tp4_next(peer.recv_nr);
        if (!pdu->end_mark) {
          out.push_back(Tp4Pdu::encode_ak(peer.remote_ref, peer.recv_nr, kLocalCredit));
          break;
        }
        request_done = true;
        // Read before the flag is set below. The first request of a connection gets no separate
        // acknowledgement; later ones get one ahead of the reply.
        const bool skip_ack = !peer.first_request_done;
        Bytes request = std::move(peer.reassembly);
        peer.reassembly.clear();
        const bool dropped = peer.overflow;
        peer.overflow = false;
        peer.first_request_done = true;
        if (!skip_ack) out.push_back(Tp4Pdu::encode_ak(peer.remote_ref, peer.recv_nr, kLocalCredit));
        if (dropped) break;
        auto parsed = S7Packet::parse(request);
        if (!parsed) break;
        auto answer = s7_respond(*parsed, *memory_, cpu_, peer.client);
        if (!answer) break;
        const Bytes reply = answer->encode();
        // Splits the reply into data units, with the end mark on the last: 2500 bytes go out as
        // 1017, 1017 and 466. The at == 0 test lets an empty reply still send one unit.
        for (std::size_t at = 0; at < reply.size() || at == 0; at += kMaxReplyData) {
          const std::size_t n = std::min(kMaxReplyData, reply.size() - at);
          const bool last = at + n >= reply.size();
          out.push_back(Tp4Pdu::encode_dt(peer.remote_ref, peer.send_nr, last, std::span(reply).subspan(at, n)));
          peer.send_nr = tp4_next(peer.send_nr);
          if (last) break;
        }
        break;
      }
      case Tp4Pdu::Kind::Ack: peer.peer_credit = pdu->credit; break;
      default: break;
    }
    if (out.empty()) continue;
    // Replies are held back only here, after session numbers and memory have changed, so a
    // silenced server still applies writes and logs requests.
    const bool send = state_->replies_enabled();
    if (request_done) {
      state_->count_ext_read();
      std::vector<std::pair<std::string, std::string>> row{{"Src", core::endpoint_to_string(*mac)},
                                                           {"ReqLen", std::to_string(frame_len)}};
      if (!send) row.emplace_back("DisabledReply", "true");
      state_->push_log(std::move(row));
    }
    if (!send) continue;
    for (const auto& t : out) {
      // A failed send ends the service for all peers, not just this one.
      auto s = co_await transport->send_to(llc_encode(t), core::DatagramEndpoint(*mac));
      if (!s) co_return;
    }
  }
}

}  // namespace korvidane::io::siemens
