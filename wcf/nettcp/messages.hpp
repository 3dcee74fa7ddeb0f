#pragma once
// The SOAP 1.2 messages of a reliable net.tcp session, written as complete
// binary XML documents: a request in the sequence, CreateSequence with an
// offer, SequenceAcknowledgement and TerminateSequence.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wcf/nettcp/nbfx.hpp"

namespace korvidane::wcf {

inline constexpr std::string_view kSoapNs = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kAddressingNs = "http://www.w3.org/2005/08/addressing";
inline constexpr std::string_view kAnonymous = "http://www.w3.org/2005/08/addressing/anonymous";
inline constexpr std::string_view kReliableNs = "http://schemas.xmlsoap.org/ws/2005/02/rm";
inline constexpr std::string_view kCreateSequenceAction = "http://schemas.xmlsoap.org/ws/2005/02/rm/CreateSequence";
inline constexpr std::string_view kSequenceAcknowledgementAction =
    "http://schemas.xmlsoap.org/ws/2005/02/rm/SequenceAcknowledgement";
inline constexpr std::string_view kTerminateSequenceAction =
    "http://schemas.xmlsoap.org/ws/2005/02/rm/TerminateSequence";

// "urn:uuid:" and a new random (version 4) UUID in lower case.
std::string new_message_id();

// "net.tcp://{host}/{path}" for port 808, else "net.tcp://{host}:{port}/{path}";
// an IPv6 address goes in brackets.
std::string endpoint_uri(std::string_view host, std::uint16_t port, std::string_view path, bool port_is_default);

// Envelope start: xmlns, Header, Action, MessageID, ReplyTo, To; Header left open.
void build_soap_envelope(NbfxWriter& w, std::string_view action, std::string_view message_id, std::string_view to);

std::vector<std::uint8_t> build_sequence_message(std::string_view action, std::string_view message_id,
                                                 std::string_view to, std::string_view sequence_id,
                                                 std::uint64_t message_number, std::span<const std::uint8_t> body);
std::vector<std::uint8_t> build_create_sequence(std::string_view message_id, std::string_view to,
                                                std::string_view offer_id);
// One AcknowledgementRange per (lower, upper) pair.
std::vector<std::uint8_t> build_sequence_acknowledgement(
    std::string_view identifier, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
    std::string_view to);
std::vector<std::uint8_t> build_terminate_sequence(std::string_view message_id, std::string_view to,
                                                   std::string_view sequence_id);

// A SOAP fault found in a message's Body.
struct SoapFault {
  std::string code;             // the Code and Subcode values joined by "/"
  std::string reason;           // the first Reason text
  bool sequence_fault = false;  // a WS-ReliableMessaging fault: the sequence is gone
};
std::optional<SoapFault> find_soap_fault(const XmlEvents& events);

// A list as the traces write it: ["a", "b"] with backslash escapes.
std::string trace_list(const std::vector<std::string>& items);
// The local names of all elements, and the texts that are not blank.
std::vector<std::string> element_names(const XmlEvents& events);
std::vector<std::string> nonblank_texts(const XmlEvents& events);

}  // namespace korvidane::wcf
