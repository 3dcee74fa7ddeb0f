#pragma once
// WcfError: the one error type of the net.tcp stack (framing, binary XML and the
// reliable session), a kind and the text shown after its prefix.
#include <cstdint>
#include <string>
#include <utility>

namespace korvidane::wcf {

class WcfError {
 public:
  enum class Kind : std::uint8_t { Io, Framing, Xml, ReliableMessaging };

  WcfError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static WcfError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static WcfError framing(std::string text) { return {Kind::Framing, std::move(text)}; }
  static WcfError xml(std::string text) { return {Kind::Xml, std::move(text)}; }
  static WcfError reliable(std::string text) { return {Kind::ReliableMessaging, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "IO Error: …", "Framing Error: …", "XML Error: …" or "Reliable Session Error: …".
  std::string display() const;

  // A SOAP fault in place of the answer; set for faults only, so callers can tell
  // a peer's refusal from a broken link.
  bool is_fault() const { return fault_; }
  // A WS-ReliableMessaging fault: the sequence is gone and a new one is needed.
  bool is_sequence_fault() const { return sequence_fault_; }
  WcfError& mark_fault(bool sequence_fault) {
    fault_ = true;
    sequence_fault_ = sequence_fault;
    return *this;
  }

  bool operator==(const WcfError&) const = default;

 private:
  Kind kind_;
  std::string text_;
  bool fault_ = false;
  bool sequence_fault_ = false;
};

}  // namespace korvidane::wcf
