#pragma once
// S7 over raw Ethernet: ISO 8073 class 4 TPDUs (extended format, 31-bit
// numbers) in IEEE 802.2 LLC frames, the client's class 4 connection as an
// S7Link, and the settings it is built from.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/datagram.hpp"
#include "io/siemens/cotp.hpp"
#include "io/siemens/s7_link.hpp"

namespace korvidane::io::siemens {

using Tp4Ref = std::array<std::uint8_t, 2>;  // references travel and are kept in wire order

struct Tp4Pdu {
  enum class Kind { ConnectionRequest, ConnectionConfirm, DisconnectRequest, DisconnectConfirm, Data, Ack, Other };

  Kind kind = Kind::Other;
  std::uint8_t code = 0;  // Other: the code byte with its low nibble cleared
  Tp4Ref dst_ref{};
  Tp4Ref src_ref{};
  std::uint8_t class_options = 0;
  std::uint16_t credit = 0;  // CR/CC: the code byte's nibble; AK: its 16-bit field
  std::vector<CotpParam> parameters;
  std::uint8_t reason = 0;
  bool end_mark = false;
  std::uint32_t number = 0;  // DT: its number; AK: the next expected (YR-TU-NR)
  Bytes data;

  static std::optional<Tp4Pdu> decode(std::span<const std::uint8_t> tpdu);
  static Bytes encode_dt(Tp4Ref dst, std::uint32_t number, bool end_mark, std::span<const std::uint8_t> data);
  static Bytes encode_ak(Tp4Ref dst, std::uint32_t next, std::uint16_t credit);
};

inline constexpr std::uint32_t kTp4NumberMask = 0x7FFFFFFF;

// The TPDU number after `n`, wrapping at 2^31.
inline constexpr std::uint32_t tp4_next(std::uint32_t n) { return (n + 1) & kTp4NumberMask; }

// FE FE 03 00 before the TPDU.
Bytes llc_encode(std::span<const std::uint8_t> tpdu);
// The TPDU of a frame that carries the LLC header (FE FE 03 00 or FE FF 03 00).
std::optional<Bytes> llc_decode(std::span<const std::uint8_t> payload);

// Pairs of hexadecimal digits as bytes, else the text's own bytes; empty
// gives 01 00, more than 20 bytes keep the first 20.
Bytes parse_tsap(std::string_view text);
// Six hexadecimal bytes joined by ':' or '-'.
std::expected<core::MacAddress, SiemensError> parse_mac_text(std::string_view text);

// Fills the two bytes of the checksum parameter (value at `at`) so that the
// byte sum and the position-weighted byte sum of the TPDU are 0 modulo 255.
void tp4_set_checksum(Bytes& tpdu, std::size_t at);
bool tp4_checksum_ok(std::span<const std::uint8_t> tpdu);

// The client's connection request with its checksum.
Bytes tp4_connection_request(Tp4Ref src_ref, std::uint8_t credit, std::span<const std::uint8_t> src_tsap,
                             std::span<const std::uint8_t> dst_tsap);

struct Tp4Settings {
  Bytes src_tsap{0x01, 0x00};
  Bytes dst_tsap{0x01, 0x00};
  std::chrono::milliseconds timeout{2000};
  std::uint32_t retries = 2;
  core::MacAddress peer{};
};

// The class 4 connection to one controller. One DT is outstanding at a time;
// a reply completes only with the DT number the connection expects.
class Tp4Link final : public S7Link {
 public:
  Tp4Link(core::DatagramTransportPtr transport, Tp4Settings settings);

  boost::asio::awaitable<std::expected<S7Packet, SiemensError>> exchange(const S7Packet& request) override;
  bool is_ok() const override { return connected_ && transport_->is_ok(); }

  boost::asio::awaitable<std::expected<void, SiemensError>> connect();
  boost::asio::awaitable<std::expected<Bytes, SiemensError>> tp4_exchange(std::span<const std::uint8_t> payload);

  std::uint16_t peer_credit() const { return peer_credit_; }

 protected:
  void drop() override { connected_ = false; }

 private:
  boost::asio::awaitable<std::expected<void, SiemensError>> send_tpdu(std::span<const std::uint8_t> tpdu);
  // The next TPDU from the peer before `deadline`, or none.
  boost::asio::awaitable<std::expected<std::optional<Tp4Pdu>, SiemensError>> recv_tpdu(
      std::chrono::steady_clock::time_point deadline);

  core::DatagramTransportPtr transport_;
  Tp4Settings settings_;
  Tp4Ref local_ref_{};
  Tp4Ref remote_ref_{};
  std::uint32_t send_nr_ = 0;
  std::uint32_t recv_nr_ = 0;
  std::uint16_t peer_credit_ = 1;
  std::uint8_t local_credit_ = 1;
  bool connected_ = true;
  Bytes buffer_ = Bytes(9216);
};

// Reads sourceTsap, destTsap, timeoutMs, retries (driver settings) and mac
// (transport settings).
std::expected<Tp4Settings, SiemensError> tp4_settings(const core::JsonValue& settings,
                                                      const core::JsonValue& connection);

// Connects and runs setup communication (3 and 3 jobs, PDU 960).
boost::asio::awaitable<std::expected<std::unique_ptr<Tp4Link>, SiemensError>> connect_s7_dlc(
    core::DatagramTransportPtr transport, Tp4Settings settings);

}  // namespace korvidane::io::siemens
