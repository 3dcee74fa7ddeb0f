#pragma once
// The server side of a scripted net.tcp exchange: the preamble, framed binary
// XML messages both ways, a CreateSequence answer, replies, control messages
// and SOAP faults as a WCF service writes them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wcf/nettcp/framing.hpp"
#include "wcf/nettcp/messages.hpp"
#include "wcf/nettcp/nbfx.hpp"
#include "wcf/nettcp/tests/script_server.hpp"

namespace korvidane::wcf::testing {

// The server side of a scripted exchange: reads framed messages, answers them.
class Peer {
 public:
  explicit Peer(tcp::socket& s) : s_(s) {}

  tcp::socket& socket() { return s_; }

  awaitable<bool> preamble() {
    for (;;) {
      auto b = co_await ScriptServer::read_n(s_, 1);
      if (b.empty()) co_return false;
      if (b[0] == record::PreambleEnd) break;
    }
    const Bytes ack{record::PreambleAck};
    co_await ScriptServer::send(s_, ack);
    co_return true;
  }

  // The next message's events; empty when the client sent End or closed.
  awaitable<XmlEvents> receive() {
    auto t = co_await ScriptServer::read_n(s_, 1);
    if (t.empty() || t[0] != record::SizedEnvelope) co_return XmlEvents{};
    std::uint32_t n = 0;
    for (int i = 0; i < 5; ++i) {
      auto b = co_await ScriptServer::read_n(s_, 1);
      n |= static_cast<std::uint32_t>(b[0] & 0x7F) << (7 * i);
      if (!(b[0] & 0x80)) break;
    }
    auto payload = co_await ScriptServer::read_n(s_, n);
    SessionDictionary dict;
    auto doc = read_binary_session_payload(payload, dict);
    co_return doc ? parse_nbfx(*doc, dict) : XmlEvents{};
  }

  awaitable<void> send(const Bytes& document) {
    const auto rec = sized_envelope_bytes(document);
    co_await ScriptServer::send(s_, rec);
  }

  // CreateSequence → a response naming the sequence "seq-1"; answers the offer id.
  awaitable<std::string> create_sequence() {
    auto events = co_await receive();
    NbfxWriter w;
    envelope(w, "http://schemas.xmlsoap.org/ws/2005/02/rm/CreateSequenceResponse");
    w.write_end_element();
    w.write_prefix_element('s', "Body");
    w.write_short_element("CreateSequenceResponse");
    w.write_short_xmlns(kReliableNs);
    w.write_short_element("Identifier");
    w.write_text_end("seq-1");
    w.write_end_element();
    w.write_end_element();
    w.write_end_element();
    co_await send(w.take());
    co_return element_text_by_name(events, "Identifier").value_or("");
  }

  static void envelope(NbfxWriter& w, std::string_view action) {
    w.write_prefix_element('s', "Envelope");
    w.write_prefixed_xmlns("s", kSoapNs);
    w.write_prefix_element('s', "Header");
    w.write_prefix_element('a', "Action");
    w.write_prefixed_xmlns("a", kAddressingNs);
    w.write_text_end(action);
  }

  // A reply in the sequence `id` (no Sequence header when number is empty).
  static Bytes reply(std::string_view id, std::string_view number, std::string_view text,
                     std::string_view action = "urn:op/Reply") {
    NbfxWriter w;
    if (!action.empty()) {
      envelope(w, action);
    } else {
      w.write_prefix_element('s', "Envelope");
      w.write_prefix_element('s', "Header");
    }
    if (!number.empty()) {
      w.write_prefix_element('r', "Sequence");
      w.write_prefix_element('r', "Identifier");
      w.write_text_end(id);
      w.write_prefix_element('r', "MessageNumber");
      w.write_text_end(number);
      w.write_end_element();
    }
    w.write_end_element();
    w.write_prefix_element('s', "Body");
    w.write_short_element("Result");
    w.write_text_end(text);
    w.write_end_element();
    w.write_end_element();
    return w.take();
  }

  // A reply numbered in the sequence `id` whose Body holds `body` verbatim.
  static Bytes sequenced(std::string_view id, std::uint64_t number, std::span<const std::uint8_t> body,
                         std::string_view action = "urn:op/Reply") {
    NbfxWriter w;
    envelope(w, action);
    w.write_prefix_element('r', "Sequence");
    w.write_prefix_element('r', "Identifier");
    w.write_text_end(id);
    w.write_prefix_element('r', "MessageNumber");
    w.write_text_end(std::to_string(number));
    w.write_end_element();
    w.write_end_element();
    w.write_prefix_element('s', "Body");
    w.append(body);
    w.write_end_element();
    w.write_end_element();
    return w.take();
  }

  static Bytes control(std::string_view action, std::string_view id) {
    NbfxWriter w;
    envelope(w, action);
    w.write_prefix_element('r', "SequenceAcknowledgement");
    w.write_prefix_element('r', "Identifier");
    w.write_text_end(id);
    w.write_end_element();
    w.write_end_element();
    w.write_prefix_element('s', "Body");
    w.write_end_element();
    w.write_end_element();
    return w.take();
  }

  static Bytes fault(std::string_view code, std::string_view subcode, std::string_view reason) {
    NbfxWriter w;
    envelope(w, "http://www.w3.org/2005/08/addressing/soap/fault");
    w.write_end_element();
    w.write_prefix_element('s', "Body");
    // Fault as WCF writes it: dictionary names (Fault is not in the table, Code,
    // Value, Subcode, Reason and Text are).
    w.write_prefix_element('s', "Fault");
    w.append(Bytes{0x56, 0x8E, 0x01, 0x56, 0x9A, 0x01});  // s:Code, s:Value
    w.write_text_end(code);
    if (!subcode.empty()) {
      w.append(Bytes{0x56, 0x9C, 0x01, 0x56, 0x9A, 0x01});  // s:Subcode, s:Value
      w.write_text_end(subcode);
      w.write_end_element();
    }
    w.write_end_element();
    w.append(Bytes{0x56, 0x90, 0x01, 0x56, 0x92, 0x01});  // s:Reason, s:Text
    w.write_text_end(reason);
    w.write_end_element();
    w.write_end_element();
    w.write_end_element();
    w.write_end_element();
    return w.take();
  }

 private:
  tcp::socket& s_;
};

}  // namespace korvidane::wcf::testing
