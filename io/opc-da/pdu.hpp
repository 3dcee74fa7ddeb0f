/*
 * Turns DCE/RPC messages into bytes and back with free functions over plain structs; nothing here
 * keeps state. The caller chooses call ids, context ids and flags: RpcConnection builds a PDU,
 * sends it, reads one fragment and hands that fragment to a parser. Signing is left to the caller
 * too. An authenticated request ends in a 16-byte slot, which is overwritten with the signature
 * once all the bytes before it are final.
 */
#pragma once
// Connection-oriented DCE/RPC 5.0 PDUs: builders for bind, alter_context,
// rpc_auth_3 and request, parsers for the common header, bind_ack and
// response/fault, and the security verification trailer.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "io/opc-da/error.hpp"
#include "io/opc-da/guid.hpp"

namespace korvidane::io::opcda {

namespace ptype {
inline constexpr std::uint8_t Request = 0;
inline constexpr std::uint8_t Response = 2;
inline constexpr std::uint8_t Fault = 3;
inline constexpr std::uint8_t Bind = 11;
inline constexpr std::uint8_t BindAck = 12;
inline constexpr std::uint8_t BindNak = 13;
inline constexpr std::uint8_t AlterContext = 14;
inline constexpr std::uint8_t AlterContextResp = 15;
inline constexpr std::uint8_t Auth3 = 16;
}  // namespace ptype

namespace pfc {
// A request that fits in one PDU carries both FirstFrag and LastFrag, 0x03 together; in a split
// one the middle fragments carry neither.
inline constexpr std::uint8_t FirstFrag = 0x01;
inline constexpr std::uint8_t LastFrag = 0x02;
inline constexpr std::uint8_t SupportHeaderSign = 0x04;
// Marks a request whose header holds an object UUID, which moves the body from offset 24 to offset
// 40.
inline constexpr std::uint8_t ObjectUuid = 0x80;
}  // namespace pfc

inline constexpr std::uint8_t kAuthTypeNtlm = 10;
inline constexpr std::uint16_t kMaxFrag = 5840;

// frag_length counts the whole fragment, these 16 header bytes included; auth_length counts only
// the authentication value, not the 8-byte sec_trailer in front of it.
struct PduHeader {
  std::uint8_t ptype = 0;
  std::uint8_t pfc_flags = 0;
  std::uint16_t frag_length = 0;
  std::uint16_t auth_length = 0;
  std::uint32_t call_id = 0;
};

struct AuthVerifier {
  std::uint8_t auth_type = kAuthTypeNtlm;
  std::uint8_t auth_level = 0;
  std::uint8_t auth_pad_length = 0;
  std::uint32_t auth_context_id = 0;
  std::vector<std::uint8_t> auth_value;
};

// Holds the answer to alter_context as well as to bind, since RpcConnection parses both with
// parse_bind_ack.
struct BindAck {
  std::uint16_t max_recv_frag = kMaxFrag;  // the largest fragment the server takes
  std::uint32_t assoc_group_id = 0;
  bool accepted = false;
  bool header_sign = false;  // PFC_SUPPORT_HEADER_SIGN in the answer
  // The server's NTLM challenge during the bind; empty when the answer carries no authentication
  // value, which bind_ntlm treats as a failure.
  std::vector<std::uint8_t> server_auth;
};

// One fragment, not a whole reply: the reader joins the stubs and cuts auth_pad_length bytes off
// each signed one.
struct ResponsePdu {
  bool fault = false;
  std::uint32_t status = 0;        // fault status
  std::vector<std::uint8_t> stub;  // with the auth padding still in it
  std::vector<std::uint8_t> auth_value;
  std::uint8_t auth_pad_length = 0;
};

struct PresentationContextRequest {
  SyntaxId syntax;
  std::uint16_t context_id = 0;
};

std::vector<std::uint8_t> write_pdu_header(std::uint8_t ptype, std::uint8_t pfc_flags, std::uint32_t call_id);
void write_auth_trailer(std::vector<std::uint8_t>& pdu, std::span<const std::uint8_t> body,
                        const AuthVerifier* verifier);

std::vector<std::uint8_t> build_request_pdu(std::uint32_t call_id, std::uint16_t context_id, std::uint16_t opnum,
                                            const std::optional<Guid>& object, std::span<const std::uint8_t> stub);
// `padded_stub` must already include its padding; `pad_length` only tells the receiver how many of
// its last bytes to drop.
std::vector<std::uint8_t> build_authenticated_request_pdu(std::uint32_t call_id, std::uint16_t context_id,
                                                          std::uint16_t opnum, const std::optional<Guid>& object,
                                                          std::span<const std::uint8_t> padded_stub,
                                                          std::uint8_t auth_level, std::uint8_t pad_length,
                                                          std::uint32_t auth_context_id);
// One fragment of a request split over several: explicit flags and alloc_hint;
// with `auth_level` the fragment ends in a sec_trailer and a 16-byte placeholder.
std::vector<std::uint8_t> build_request_fragment(std::uint8_t flags, std::uint32_t call_id, std::uint32_t alloc_hint,
                                                 std::uint16_t context_id, std::uint16_t opnum,
                                                 const std::optional<Guid>& object, std::span<const std::uint8_t> body,
                                                 std::optional<std::uint8_t> auth_level, std::uint8_t pad_length);
// `ptype` selects bind or alter_context, which share this layout. A null `verifier` sends the PDU
// without authentication, as alter_context does.
std::vector<std::uint8_t> build_bind_pdu(std::uint8_t ptype, std::uint32_t call_id,
                                         std::span<const PresentationContextRequest> contexts,
                                         std::uint32_t assoc_group_id, const AuthVerifier* verifier);
std::vector<std::uint8_t> build_auth3_pdu(std::uint32_t call_id, const AuthVerifier& verifier);
std::vector<std::uint8_t> build_verification_trailer(const SyntaxId& interface);

// Needs no more than the 16 header bytes, so a reader can learn frag_length before it fetches the
// rest.
Result<PduHeader> parse_pdu_header(std::span<const std::uint8_t> bytes);
Result<BindAck> parse_bind_ack(std::span<const std::uint8_t> bytes);
Result<ResponsePdu> parse_response_pdu(std::span<const std::uint8_t> bytes);

}  // namespace korvidane::io::opcda
