#pragma once
// The S7 Plus frame around every PDU, and the two unprotected messages that
// open a connection in ISO-on-TCP framing: the COTP connection request and the
// InitSsl request.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "io/siemens-plus/buffer.hpp"

namespace korvidane::io::siemens_plus {

struct S7pFrame {
  static constexpr std::uint8_t kMarker = 0x72;
  static constexpr std::size_t kOverhead = 8;  // head 4, trailer 4
  static constexpr std::size_t kMaxData = 0xFFFF;

  // 72 version length(2) data 72 version 00 00. The caller keeps `data`
  // within kMaxData.
  static Bytes encode(std::uint8_t version, std::span<const std::uint8_t> data);

  // The version byte and data of the frame at the start of `bytes` once all
  // of it has arrived; none while it is incomplete; an error when the head is
  // no frame head.
  static std::expected<std::optional<Bytes>, S7pError> take(std::span<const std::uint8_t> bytes);
};

// TPKT + COTP CR: TPDU size 1024, source TSAP 0x0600, destination TSAP
// "SIMATIC-ROOT-HMI" (36 bytes).
Bytes cotp_connection_request();
// TPKT + COTP data + the InitSsl PDU in a version 1 frame (33 bytes).
Bytes init_ssl_tpkt();

}  // namespace korvidane::io::siemens_plus
