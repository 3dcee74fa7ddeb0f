/*
 * Builds the SOAP messages of a reliable session as binary XML and picks faults, names and texts
 * out of parsed replies. The writers run strictly front to back: a shared start leaves Envelope
 * and Header open, and each builder adds its own headers, closes Header, writes the Body and
 * closes the rest. Nothing checks that the elements balance, so each start needs its end, either a
 * write_end_element() or the one built into write_text_end(). The reading half works on the flat
 * event list and finds its place by counting depth.
 */
#include "wcf/nettcp/messages.hpp"

#include <sys/random.h>

#include <array>
#include <stdexcept>

#include <fmt/core.h>

namespace korvidane::wcf {

std::string new_message_id() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on until all 16 are there.
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) throw std::runtime_error("no random source");
    got += static_cast<std::size_t>(n);
  }
  // The high four bits become the version, 4, and the top two bits of b[8] the variant. For
  // example 0xAB turns into 0x4B here, and 0xFF into 0xBF below.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "urn:uuid:{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string endpoint_uri(std::string_view host, std::uint16_t port, std::string_view path, bool port_is_default) {
  // A colon can only come from an IPv6 address here, so "::1" becomes "[::1]"; a host that already
  // starts with a bracket is left as it is.
  const bool ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  const std::string h = ipv6 ? fmt::format("[{}]", host) : std::string(host);
  if (port_is_default) return fmt::format("net.tcp://{}/{}", h, path);
  return fmt::format("net.tcp://{}:{}/{}", h, port, path);
}

// On return two elements are open, Envelope and Header. The caller may add further headers and
// must close both.
void build_soap_envelope(NbfxWriter& w, std::string_view action, std::string_view message_id, std::string_view to) {
  w.write_prefix_element('s', "Envelope");
  w.write_prefixed_xmlns("s", kSoapNs);
  w.write_prefixed_xmlns("a", kAddressingNs);
  w.write_prefix_element('s', "Header");
  w.write_prefix_element('a', "Action");
  // Attributes and namespace declarations belong directly after their element's start, before its
  // text or children.
  w.write_must_understand();
  w.write_text_end(action);
  w.write_prefix_element('a', "MessageID");
  w.write_text_end(message_id);
  w.write_prefix_element('a', "ReplyTo");
  w.write_prefix_element('a', "Address");
  w.write_text_end(kAnonymous);
  // Closes ReplyTo; Address was already closed by its text.
  w.write_end_element();
  w.write_prefix_element('a', "To");
  w.write_must_understand();
  w.write_text_end(to);
}

std::vector<std::uint8_t> build_sequence_message(std::string_view action, std::string_view message_id,
                                                 std::string_view to, std::string_view sequence_id,
                                                 std::uint64_t message_number, std::span<const std::uint8_t> body) {
  NbfxWriter w;
  build_soap_envelope(w, action, message_id, to);
  w.write_prefix_element('r', "Sequence");
  // The prefix r is declared on Sequence itself, so it is out of scope again once that element
  // ends, and the body cannot rely on it.
  w.write_prefixed_xmlns("r", kReliableNs);
  w.write_must_understand();
  w.write_prefix_element('r', "Identifier");
  w.write_text_end(sequence_id);
  w.write_prefix_element('r', "MessageNumber");
  w.write_text_end(std::to_string(message_number));
  w.write_end_element();  // Sequence
  w.write_end_element();  // Header
  w.write_prefix_element('s', "Body");
  // The body is copied in as it is, so it must be finished records with as many ends as starts. An
  // unbalanced one would shift the two closes below.
  w.append(body);
  w.write_end_element();
  w.write_end_element();
  return w.take();
}

std::vector<std::uint8_t> build_create_sequence(std::string_view message_id, std::string_view to,
                                                std::string_view offer_id) {
  NbfxWriter w;
  build_soap_envelope(w, kCreateSequenceAction, message_id, to);
  w.write_end_element();  // Header
  w.write_prefix_element('s', "Body");
  w.write_short_element("CreateSequence");
  // This default namespace covers the unprefixed elements inside, so AcksTo, Offer and Identifier
  // need no declaration. Address belongs to the addressing namespace and therefore carries the
  // prefix a.
  w.write_short_xmlns(kReliableNs);
  w.write_short_element("AcksTo");
  w.write_prefix_element('a', "Address");
  w.write_text_end(kAnonymous);
  w.write_end_element();  // AcksTo
  w.write_short_element("Offer");
  w.write_short_element("Identifier");
  w.write_text_end(offer_id);
  w.write_end_element();  // Offer
  w.write_end_element();  // CreateSequence
  w.write_end_element();  // Body
  w.write_end_element();  // Envelope
  return w.take();
}

// The start is written out here because this message has no MessageID and no ReplyTo, which
// build_soap_envelope() would add.
std::vector<std::uint8_t> build_sequence_acknowledgement(
    std::string_view identifier, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
    std::string_view to) {
  NbfxWriter w;
  w.write_prefix_element('s', "Envelope");
  w.write_prefixed_xmlns("s", kSoapNs);
  w.write_prefixed_xmlns("a", kAddressingNs);
  w.write_prefix_element('s', "Header");
  w.write_prefix_element('a', "Action");
  w.write_must_understand();
  w.write_text_end(kSequenceAcknowledgementAction);
  w.write_prefix_element('a', "To");
  w.write_must_understand();
  w.write_text_end(to);
  w.write_prefix_element('r', "SequenceAcknowledgement");
  w.write_prefixed_xmlns("r", kReliableNs);
  w.write_prefix_element('r', "Identifier");
  w.write_text_end(identifier);
  // The pairs (1,3) and (5,5) acknowledge messages 1 to 3 and 5, leaving 4 open. Both ends are
  // inclusive. An empty list writes no range element.
  for (const auto& [lower, upper] : ranges) {
    w.write_prefix_element('r', "AcknowledgementRange");
    w.write_short_attribute("Lower", std::to_string(lower));
    w.write_short_attribute("Upper", std::to_string(upper));
    // The range has attributes but no text, so it needs an end record of its own.
    w.write_end_element();
  }
  w.write_end_element();  // SequenceAcknowledgement
  w.write_end_element();  // Header
  w.write_prefix_element('s', "Body");
  w.write_end_element();
  w.write_end_element();
  return w.take();
}

std::vector<std::uint8_t> build_terminate_sequence(std::string_view message_id, std::string_view to,
                                                   std::string_view sequence_id) {
  NbfxWriter w;
  build_soap_envelope(w, kTerminateSequenceAction, message_id, to);
  w.write_end_element();  // Header
  w.write_prefix_element('s', "Body");
  w.write_short_element("TerminateSequence");
  w.write_short_xmlns(kReliableNs);
  w.write_short_element("Identifier");
  w.write_text_end(sequence_id);
  w.write_end_element();  // TerminateSequence
  w.write_end_element();  // Body
  w.write_end_element();  // Envelope
  return w.take();
}

namespace {

// The index just past the element that starts at `start`, or events.size().
std::size_t skip_element(const XmlEvents& events, std::size_t start) {
  // `start` must be the index of a StartElement: the count then reaches 1 before the first end is
  // seen and cannot wrap below zero.
  std::size_t depth = 0;
  for (std::size_t i = start; i < events.size(); ++i) {
    if (events[i].kind == XmlEvent::Kind::StartElement) ++depth;
    if (events[i].kind == XmlEvent::Kind::EndElement && --depth == 0) return i + 1;
  }
  return events.size();
}

// The texts inside the element at `start`, joined (a writer may split a
// qualified name into several text records).
std::string first_text(const XmlEvents& events, std::size_t start) {
  // Texts of nested elements count too, which is how Reason yields the content of its Text child.
  const std::size_t end = skip_element(events, start);
  std::string out;
  for (std::size_t i = start; i < end; ++i)
    if (events[i].kind == XmlEvent::Kind::Text) out += events[i].value;
  return out;
}

// A sequence fault's subcode names the WS-RM condition.
bool is_sequence_fault_code(std::string_view code) {
  static constexpr std::string_view kNames[] = {
      "UnknownSequence",           "SequenceTerminated", "InvalidAcknowledgement", "MessageNumberRollover",
      "LastMessageNumberExceeded", "SequenceClosed",     "CreateSequenceRefused",  "WSRMRequired"};
  for (auto name : kNames) {
    // Comparing the end of the code lets any namespace prefix pass, so "r:UnknownSequence" matches
    // "UnknownSequence".
    if (code.size() >= name.size() && code.substr(code.size() - name.size()) == name) return true;
  }
  return false;
}

}  // namespace

// Returns the first Fault that is a direct child of Body; one nested deeper, or standing in the
// header, does not count. No fault gives nullopt.
std::optional<SoapFault> find_soap_fault(const XmlEvents& events) {
  // Body at depth 2 (inside Envelope), Fault its child.
  std::size_t depth = 0;
  bool in_body = false;
  std::size_t body_depth = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.kind == XmlEvent::Kind::EndElement) {
      // Compared before the depth goes down, since an end event still belongs to the level it
      // closes.
      if (in_body && depth == body_depth) in_body = false;
      if (depth > 0) --depth;
      continue;
    }
    if (e.kind != XmlEvent::Kind::StartElement) continue;
    ++depth;
    if (!in_body && e.name == "Body" && depth == 2) {
      in_body = true;
      body_depth = depth;
      continue;
    }
    // With Envelope at 1 and Body at 2, only a Fault at 3 passes.
    if (!in_body || depth != body_depth + 1 || e.name != "Fault") continue;
    SoapFault fault;
    const std::size_t end = skip_element(events, i);
    std::vector<std::string> codes;
    for (std::size_t k = i + 1; k < end; ++k) {
      if (events[k].kind != XmlEvent::Kind::StartElement) continue;
      // Value and Reason are the SOAP 1.2 names, faultcode and faultstring those of SOAP 1.1. The
      // Value of a Subcode comes later in document order, so the codes run from general to
      // specific.
      if (events[k].name == "Value" || events[k].name == "faultcode") codes.push_back(first_text(events, k));
      if (fault.reason.empty() && (events[k].name == "Reason" || events[k].name == "faultstring"))
        fault.reason = first_text(events, k);
    }
    // The codes "s:Sender" and "r:UnknownSequence" give "s:Sender/r:UnknownSequence" and set
    // sequence_fault; one matching code is enough.
    for (const auto& c : codes) {
      if (!fault.code.empty()) fault.code += '/';
      fault.code += c;
      if (is_sequence_fault_code(c)) fault.sequence_fault = true;
    }
    return fault;
  }
  return std::nullopt;
}

std::string trace_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    // The unsigned type matters: as negative chars, the bytes of UTF-8 sequences would fall under
    // the 0x20 test and be escaped instead of passed through.
    for (unsigned char c : items[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\u{{{:x}}}", c);
          else
            out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  return out + "]";
}

std::vector<std::string> element_names(const XmlEvents& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.kind == XmlEvent::Kind::StartElement) out.push_back(e.name);
  return out;
}

std::vector<std::string> nonblank_texts(const XmlEvents& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind != XmlEvent::Kind::Text) continue;
    // Blank texts are dropped, but the ones kept are not trimmed.
    if (e.value.find_first_not_of(" \t\r\n\f\v") != std::string::npos) out.push_back(e.value);
  }
  return out;
}

}  // namespace korvidane::wcf
