/*
 * Converts COTP transport units between wire bytes and CotpPacket, names their types, and picks
 * which parameters of a connection request go back in the confirm. In both directions the second
 * byte splits into a type nibble and a credit nibble, and the type decides which fields follow.
 * parse leaves fields that a type does not carry at their defaults, and encode writes only those
 * of the packet's type. Types without a layout of their own keep everything after the code byte in
 * data.
 */
#include "io/siemens/cotp.hpp"

#include <fmt/format.h>

namespace korvidane::io::siemens {

namespace {

// Each case is the high nibble of the matching enum value, for example 0xE for 0xE0, so a new type
// needs an entry in both places. Nibble 3 has none and gives Unknown.
CotpPduType type_of_nibble(std::uint8_t nibble) {
  switch (nibble) {
    case 0xE: return CotpPduType::ConnectionRequest;
    case 0xD: return CotpPduType::ConnectionConfirm;
    case 0x8: return CotpPduType::DisconnectRequest;
    case 0xC: return CotpPduType::DisconnectConfirm;
    case 0xF: return CotpPduType::Data;
    case 0x1: return CotpPduType::ExpeditedData;
    case 0x6: return CotpPduType::Acknowledgement;
    case 0x2: return CotpPduType::ExpeditedAcknowledgement;
    case 0x5: return CotpPduType::Reject;
    case 0x7: return CotpPduType::Error;
    default: return CotpPduType::Unknown;
  }
}

// An offset at or past the end gives an empty result; parse relies on this when the header fills
// the whole unit.
Bytes tail(std::span<const std::uint8_t> b, std::size_t from) {
  if (from >= b.size()) return {};
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
}

}  // namespace

CotpPacket CotpPacket::data_tpdu(std::uint8_t nr_and_eot, Bytes data) {
  CotpPacket p;
  p.type = CotpPduType::Data;
  p.tpdu_nr = nr_and_eot;
  p.data = std::move(data);
  return p;
}

// The length byte counts the header without itself and without data, so the header is built apart
// and measured last. A CR with one 2-byte parameter gives 6 + 4 = 10; a Data unit gives 2.
Bytes CotpPacket::encode() const {
  Bytes header;
  core::WireWriter w(header);
  const std::uint8_t credit_bits = credit & 0x0F;
  switch (type) {
    case CotpPduType::ConnectionRequest:
    case CotpPduType::ConnectionConfirm:
      w.u8(static_cast<std::uint8_t>(type) | credit_bits);
      w.u16be(dst_ref);
      w.u16be(src_ref);
      w.u8(class_options);
      for (const auto& p : parameters) {
        w.u8(p.code);
        w.u8(static_cast<std::uint8_t>(p.value.size()));
        w.bytes(p.value);
      }
      break;
    case CotpPduType::DisconnectRequest:
    case CotpPduType::DisconnectConfirm:
      w.u8(static_cast<std::uint8_t>(type) | credit_bits);
      w.u16be(dst_ref);
      w.u16be(src_ref);
      w.u8(0);  // reason
      break;
    case CotpPduType::Data:
    case CotpPduType::ExpeditedData:
    case CotpPduType::ExpeditedAcknowledgement:
      header.push_back(static_cast<std::uint8_t>(type) | credit_bits);
      header.push_back(tpdu_nr);
      break;
    // 0xFF is only a marker, so the code byte is rebuilt from the kept nibble: nibble 3 with
    // credit 2 gives 0x32.
    case CotpPduType::Unknown: header.push_back(static_cast<std::uint8_t>(unknown_nibble << 4 | credit_bits)); break;
    default: header.push_back(static_cast<std::uint8_t>(type) | credit_bits); break;
  }
  Bytes out;
  out.reserve(1 + header.size() + data.size());
  out.push_back(static_cast<std::uint8_t>(header.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Fails only below 2 bytes. A unit too short for its type's layout still parses, with its
// references and number left at 0.
std::expected<CotpPacket, SiemensError> CotpPacket::parse(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 2) return std::unexpected(SiemensError::protocol("COTP packet must be at least 2 bytes"));
  CotpPacket p;
  core::WireReader head(b);
  const std::size_t li = head.u8();
  const std::uint8_t code = head.u8();
  const std::uint8_t nibble = code >> 4;
  p.type = type_of_nibble(nibble);
  if (p.type == CotpPduType::Unknown) p.unknown_nibble = nibble;
  p.credit = code & 0x0F;
  switch (p.type) {
    case CotpPduType::ConnectionRequest:
    case CotpPduType::ConnectionConfirm: {
      // Length, code, two references and class take 7 bytes; with fewer, what follows the code is
      // kept raw as data.
      if (n < 7) {
        p.data = tail(b, 2);
        break;
      }
      core::WireReader in(b, 2);
      p.dst_ref = in.u16be();
      p.src_ref = in.u16be();
      p.class_options = in.u8();
      // Six fixed bytes follow the length byte, so a larger li means parameters, and li < n means
      // the whole header arrived. With li = 10 and n = 11 the parameters are bytes 7 to 10 and
      // data is empty.
      if (li > 6 && li < n) {
        // The parameters lie in the header; one whose length runs past it ends them.
        core::WireReader params = in.sub(li - 6);
        while (params.has(2)) {
          const std::uint8_t code = params.u8();
          const core::ByteSpan value = params.counted_u8();
          if (!params.ok()) break;
          p.parameters.push_back({code, Bytes(value.begin(), value.end())});
        }
        p.data = tail(b, li + 1);
      } else {
        p.data = tail(b, 7);
      }
      break;
    }
    case CotpPduType::DisconnectRequest:
    case CotpPduType::DisconnectConfirm:
      // Byte 6, the reason, is required here but not stored; encode writes 0 in its place.
      if (n > 6) {
        core::WireReader in(b, 2);
        p.dst_ref = in.u16be();
        p.src_ref = in.u16be();
        p.data = tail(b, 7);
      } else {
        p.data = tail(b, 2);
      }
      break;
    case CotpPduType::Data:
    case CotpPduType::ExpeditedData:
    case CotpPduType::ExpeditedAcknowledgement:
      if (n > 2) {
        // head has already consumed the length and code bytes, so this reads byte 2.
        p.tpdu_nr = head.u8();
        p.data = tail(b, 3);
      }
      break;
    default: p.data = tail(b, 2); break;
  }
  return p;
}

std::string cotp_type_name(CotpPduType type, std::uint8_t unknown_nibble) {
  switch (type) {
    case CotpPduType::ConnectionRequest: return "ConnectionRequest";
    case CotpPduType::ConnectionConfirm: return "ConnectionConfirm";
    case CotpPduType::DisconnectRequest: return "DisconnectRequest";
    case CotpPduType::DisconnectConfirm: return "DisconnectConfirm";
    case CotpPduType::Data: return "Data";
    case CotpPduType::ExpeditedData: return "ExpeditedData";
    case CotpPduType::Acknowledgement: return "Acknowledgement";
    case CotpPduType::ExpeditedAcknowledgement: return "ExpeditedAcknowledgement";
    case CotpPduType::Reject: return "Reject";
    case CotpPduType::Error: return "Error";
    case CotpPduType::Unknown: break;
  }
  return fmt::format("Unknown({})", unknown_nibble);
}

std::string cotp_type_name(const CotpPacket& packet) { return cotp_type_name(packet.type, packet.unknown_nibble); }

std::vector<CotpParam> cr_params_for_cc(const std::vector<CotpParam>& cr) {
  std::vector<CotpParam> out;
  for (const auto& p : cr)
    if (p.code != kParamChecksum && p.code != kParamPriority) out.push_back(p);
  return out;
}

// A list of what is let through, unlike cr_params_for_cc, which lists what is held back: a code
// named in neither passes there and is dropped here.
std::vector<CotpParam> cr_params_for_tp4_cc(const std::vector<CotpParam>& cr) {
  std::vector<CotpParam> out;
  for (const auto& p : cr) {
    switch (p.code) {
      case kParamTpduSize:
      case kParamCallingTsap:
      case kParamCalledTsap:
      case kParamVersion:
      case kParamOptions: out.push_back(p); break;
      default: break;
    }
  }
  return out;
}

}  // namespace korvidane::io::siemens
