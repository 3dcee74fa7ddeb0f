#include "io/siemens/cotp.hpp"

#include <fmt/format.h>

namespace korvidane::io::siemens {

namespace {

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

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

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

Bytes CotpPacket::encode() const {
  Bytes header;
  const std::uint8_t credit_bits = credit & 0x0F;
  switch (type) {
    case CotpPduType::ConnectionRequest:
    case CotpPduType::ConnectionConfirm:
      header.push_back(static_cast<std::uint8_t>(type) | credit_bits);
      put16(header, dst_ref);
      put16(header, src_ref);
      header.push_back(class_options);
      for (const auto& p : parameters) {
        header.push_back(p.code);
        header.push_back(static_cast<std::uint8_t>(p.value.size()));
        header.insert(header.end(), p.value.begin(), p.value.end());
      }
      break;
    case CotpPduType::DisconnectRequest:
    case CotpPduType::DisconnectConfirm:
      header.push_back(static_cast<std::uint8_t>(type) | credit_bits);
      put16(header, dst_ref);
      put16(header, src_ref);
      header.push_back(0);
      break;
    case CotpPduType::Data:
    case CotpPduType::ExpeditedData:
    case CotpPduType::ExpeditedAcknowledgement:
      header.push_back(static_cast<std::uint8_t>(type) | credit_bits);
      header.push_back(tpdu_nr);
      break;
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

std::expected<CotpPacket, SiemensError> CotpPacket::parse(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 2) return std::unexpected(SiemensError::protocol("COTP packet must be at least 2 bytes"));
  CotpPacket p;
  const std::size_t li = b[0];
  const std::uint8_t nibble = b[1] >> 4;
  p.type = type_of_nibble(nibble);
  if (p.type == CotpPduType::Unknown) p.unknown_nibble = nibble;
  p.credit = b[1] & 0x0F;
  switch (p.type) {
    case CotpPduType::ConnectionRequest:
    case CotpPduType::ConnectionConfirm: {
      if (n < 7) {
        p.data = tail(b, 2);
        break;
      }
      p.dst_ref = get16(b, 2);
      p.src_ref = get16(b, 4);
      p.class_options = b[6];
      if (li > 6 && li < n) {
        std::size_t i = 7;
        while (i < li) {
          // The parameter's code and length byte must both lie in the header.
          if (i + 1 > li) break;
          const std::size_t len = b[i + 1];
          if (i + len + 2 > li + 1) break;
          CotpParam param{b[i], Bytes(b.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                      b.begin() + static_cast<std::ptrdiff_t>(i + 2 + len))};
          p.parameters.push_back(std::move(param));
          i += len + 2;
        }
        p.data = tail(b, li + 1);
      } else {
        p.data = tail(b, 7);
      }
      break;
    }
    case CotpPduType::DisconnectRequest:
    case CotpPduType::DisconnectConfirm:
      if (n > 6) {
        p.dst_ref = get16(b, 2);
        p.src_ref = get16(b, 4);
        p.data = tail(b, 7);
      } else {
        p.data = tail(b, 2);
      }
      break;
    case CotpPduType::Data:
    case CotpPduType::ExpeditedData:
    case CotpPduType::ExpeditedAcknowledgement:
      if (n > 2) {
        p.tpdu_nr = b[2];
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
