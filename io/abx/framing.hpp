#pragma once
// The two carriers of PCCC: DF1 full-duplex frames on serial links and CSP
// messages (28-byte header, then the payload) on TCP.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "io/abx/pccc.hpp"

namespace korvidane::io::abx {

inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kEnq = 0x05;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;

// The longest frame body the receiver assembles: station bytes, the PCCC
// header and function fields, and a full data block fit well below it.
inline constexpr std::size_t kMaxDf1Body = 512;

enum class Df1Check : std::uint8_t { Bcc, Crc16 };

std::uint8_t df1_bcc(std::span<const std::uint8_t> body);
std::uint16_t df1_crc16(std::span<const std::uint8_t> bytes);

// DLE STX, the body with every 0x10 doubled, DLE ETX, the check (CRC low byte first).
Bytes encode_df1_frame(std::span<const std::uint8_t> body, Df1Check check);

struct Df1Event {
  enum class Kind : std::uint8_t { Frame, ChecksumError, Ack, Nak, Enq };
  Kind kind;
  Bytes body;  // Frame only
};

// The receiving side of one DF1 conversation; keeps its state between chunks.
class Df1Receiver {
 public:
  enum class State : std::uint8_t { Idle, AfterDle, InFrame, InFrameDle, Checksum };

  explicit Df1Receiver(Df1Check check) : check_(check) {}

  // The events of `chunk`, in the order found. A body growing past
  // kMaxDf1Body is dropped and the receiver waits for the next frame.
  std::vector<Df1Event> receive(std::span<const std::uint8_t> chunk);

  State state() const { return state_; }

 private:
  void append(std::uint8_t b);

  Df1Check check_;
  State state_ = State::Idle;
  Bytes body_;
  Bytes check_bytes_;
  bool overflow_ = false;
};

inline constexpr std::size_t kCspHeaderSize = 28;
inline constexpr std::uint8_t kCspRequest = 0x01;
inline constexpr std::uint8_t kCspReply = 0x02;
inline constexpr std::uint8_t kCspConnect = 0x01;
inline constexpr std::uint8_t kCspPccc = 0x07;

struct CspHeader {
  std::uint8_t mode = kCspRequest;
  std::uint8_t function = kCspPccc;
  std::uint32_t session = 0;
  std::uint32_t status = 0;
  std::array<std::uint8_t, 16> context{};
  Bytes payload;

  // The length field is the payload's size (a payload over 65535 bytes is cut).
  Bytes encode() const;
  // Lenient: missing bytes read as 0; the payload only when all of it is there.
  static CspHeader parse(std::span<const std::uint8_t> bytes);
};

// The payload length field of a CSP header (bytes 2-3, big-endian).
std::uint16_t csp_length(std::span<const std::uint8_t> header);

// A PCCC message's payload: 00 05 00 00 and the command or reply.
Bytes csp_pccc_payload(std::span<const std::uint8_t> pccc);
// The PCCC bytes of a payload; empty when it has fewer than 4 bytes.
Bytes csp_pccc_of(std::span<const std::uint8_t> payload);

}  // namespace korvidane::io::abx
