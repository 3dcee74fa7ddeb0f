/*
 * Builds and parses the connection-oriented DCE/RPC PDUs that carry the ORPC stubs. A builder
 * starts with write_pdu_header, which leaves both length fields at zero, appends its own fields
 * and finishes in write_auth_trailer, which adds the body and any verifier and then patches the
 * lengths. That call therefore has to come last. The parsers check the common 16-byte header first
 * and then take the verifier from the end of the PDU, located by auth_length.
 */
#include "io/opc-da/pdu.hpp"

#include <fmt/format.h>

#include "core/wire.hpp"

namespace korvidane::io::opcda {

namespace {

// The ObjectUuid flag is set exactly when a GUID is appended, since it tells the receiver whether
// 16 more bytes precede the stub. The head is 24 bytes without an object and 40 with one.
std::vector<std::uint8_t> request_head(std::uint8_t flags, std::uint32_t call_id, std::uint32_t alloc_hint,
                                       std::uint16_t context_id, std::uint16_t opnum,
                                       const std::optional<Guid>& object) {
  auto pdu =
      write_pdu_header(ptype::Request, static_cast<std::uint8_t>(flags | (object ? pfc::ObjectUuid : 0)), call_id);
  core::WireWriter w(pdu);
  w.u32le(alloc_hint);
  w.u16le(context_id);
  w.u16le(opnum);
  if (object) append_guid(pdu, *object);
  return pdu;
}

}  // namespace

std::vector<std::uint8_t> write_pdu_header(std::uint8_t type, std::uint8_t pfc_flags, std::uint32_t call_id) {
  // Version 5.0, then type, flags and the data representation, where 0x10 means little-endian
  // integers. The last four zeros are the fragment and auth lengths at offsets 8 and 10.
  std::vector<std::uint8_t> h{5, 0, type, pfc_flags, 0x10, 0, 0, 0, 0, 0, 0, 0};
  core::WireWriter(h).u32le(call_id);
  return h;
}

// `pdu` must start with the common header, because the lengths are patched at fixed offsets. Any
// padding must already be in `body`; the verifier only records its size. auth_length counts the
// auth value without the 8 bytes before it: a 24-byte head, 16 bytes of body and a 16-byte value
// give a fragment length of 64 and an auth length of 16. Both fields hold 16 bits, which limits
// the PDU to 65535 bytes.
void write_auth_trailer(std::vector<std::uint8_t>& pdu, std::span<const std::uint8_t> body, const AuthVerifier* v) {
  core::WireWriter w(pdu);
  w.bytes(body);
  std::uint16_t auth_length = 0;
  if (v) {
    w.u8(v->auth_type);
    w.u8(v->auth_level);
    w.u8(v->auth_pad_length);
    w.u8(0);
    w.u32le(v->auth_context_id);
    w.bytes(v->auth_value);
    auth_length = static_cast<std::uint16_t>(v->auth_value.size());
  }
  w.patch_u16le(8, static_cast<std::uint16_t>(pdu.size()));
  w.patch_u16le(10, auth_length);
}

std::vector<std::uint8_t> build_request_pdu(std::uint32_t call_id, std::uint16_t context_id, std::uint16_t opnum,
                                            const std::optional<Guid>& object, std::span<const std::uint8_t> stub) {
  return build_request_fragment(pfc::FirstFrag | pfc::LastFrag, call_id, static_cast<std::uint32_t>(stub.size()),
                                context_id, opnum, object, stub, std::nullopt, 0);
}

std::vector<std::uint8_t> build_authenticated_request_pdu(std::uint32_t call_id, std::uint16_t context_id,
                                                          std::uint16_t opnum, const std::optional<Guid>& object,
                                                          std::span<const std::uint8_t> padded_stub,
                                                          std::uint8_t auth_level, std::uint8_t pad_length,
                                                          std::uint32_t auth_context_id) {
  auto pdu = request_head(pfc::FirstFrag | pfc::LastFrag, call_id, static_cast<std::uint32_t>(padded_stub.size()),
                          context_id, opnum, object);
  // The 16 zero bytes hold the place of an NTLM signature, so the lengths in the header are
  // already those of the signed PDU.
  AuthVerifier v{kAuthTypeNtlm, auth_level, pad_length, auth_context_id, std::vector<std::uint8_t>(16, 0)};
  write_auth_trailer(pdu, padded_stub, &v);
  return pdu;
}

// The caller chooses the first and last flags and passes alloc_hint separately, as `body` may be
// just one piece of a longer stub. Without an auth_level no verifier is written and pad_length is
// unused.
std::vector<std::uint8_t> build_request_fragment(std::uint8_t flags, std::uint32_t call_id, std::uint32_t alloc_hint,
                                                 std::uint16_t context_id, std::uint16_t opnum,
                                                 const std::optional<Guid>& object, std::span<const std::uint8_t> body,
                                                 std::optional<std::uint8_t> auth_level, std::uint8_t pad_length) {
  auto pdu = request_head(flags, call_id, alloc_hint, context_id, opnum, object);
  if (!auth_level) {
    write_auth_trailer(pdu, body, nullptr);
    return pdu;
  }
  AuthVerifier v{kAuthTypeNtlm, *auth_level, pad_length, 0, std::vector<std::uint8_t>(16, 0)};
  write_auth_trailer(pdu, body, &v);
  return pdu;
}

std::vector<std::uint8_t> build_bind_pdu(std::uint8_t type, std::uint32_t call_id,
                                         std::span<const PresentationContextRequest> contexts,
                                         std::uint32_t assoc_group_id, const AuthVerifier* verifier) {
  // Header signing is offered only along with a verifier; parse_bind_ack reports whether the
  // server agreed.
  const std::uint8_t flags = pfc::FirstFrag | pfc::LastFrag | (verifier ? pfc::SupportHeaderSign : 0);
  auto pdu = write_pdu_header(type, flags, call_id);
  std::vector<std::uint8_t> body;
  core::WireWriter w(body);
  w.u16le(kMaxFrag);
  w.u16le(kMaxFrag);
  w.u32le(assoc_group_id);
  // The context count is a single byte on the wire, so at most 255 contexts fit.
  w.u8(static_cast<std::uint8_t>(contexts.size()));
  w.u8(0);
  w.u16le(0);
  for (const auto& c : contexts) {
    w.u16le(c.context_id);
    // One transfer syntax is offered per context, the NDR one appended below.
    w.u8(1);
    w.u8(0);
    append_syntax(body, c.syntax);
    append_syntax(body, ndr_transfer_syntax());
  }
  if (verifier) {
    // The verifier is copied to force its pad length to 0. The body is 12 bytes plus 44 per
    // context, so it already ends on a 4-byte boundary.
    AuthVerifier v = *verifier;
    v.auth_pad_length = 0;
    write_auth_trailer(pdu, body, &v);
  } else {
    write_auth_trailer(pdu, body, nullptr);
  }
  return pdu;
}

std::vector<std::uint8_t> build_auth3_pdu(std::uint32_t call_id, const AuthVerifier& verifier) {
  auto pdu = write_pdu_header(ptype::Auth3, pfc::FirstFrag | pfc::LastFrag, call_id);
  const std::uint8_t body[4] = {0, 0, 0, 0};
  write_auth_trailer(pdu, body, &verifier);
  return pdu;
}

std::vector<std::uint8_t> build_verification_trailer(const SyntaxId& interface) {
  std::vector<std::uint8_t> t{0x8A, 0xE3, 0x13, 0x71, 0x02, 0xF4, 0x36, 0x71};
  core::WireWriter w(t);
  w.u16le(0x4002);
  // Byte length of what follows, two syntax ids of 20 bytes each; it must change along with them.
  w.u16le(40);
  append_syntax(t, interface);
  append_syntax(t, ndr_transfer_syntax());
  return t;
}

// Only the major version is compared; the minor one in b[1] is not looked at.
Result<PduHeader> parse_pdu_header(std::span<const std::uint8_t> b) {
  if (b.size() < 16) return std::unexpected(OpcDaError::decode("short PDU header"));
  if (b[0] != 5) return std::unexpected(OpcDaError::decode(fmt::format("unexpected RPC version {}", b[0])));
  return PduHeader{b[2], b[3], core::WireReader(b).u16le_at(8), core::WireReader(b).u16le_at(10), core::WireReader(b).u32le_at(12)};
}

// A fault is an error here, whereas parse_response_pdu returns it as a value. Its status lies at
// offset 24, and 0 stands in when the PDU is too short to hold it.
Result<BindAck> parse_bind_ack(std::span<const std::uint8_t> b) {
  auto h = parse_pdu_header(b);
  if (!h) return std::unexpected(h.error());
  if (h->ptype == ptype::BindNak) return std::unexpected(OpcDaError::auth("server rejected bind (bind_nak)"));
  if (h->ptype == ptype::Fault) return std::unexpected(OpcDaError::rpc_fault(b.size() >= 28 ? core::WireReader(b).u32le_at(24) : 0));
  if (h->ptype != ptype::BindAck && h->ptype != ptype::AlterContextResp)
    return std::unexpected(OpcDaError::decode(fmt::format("unexpected PDU type {}", h->ptype)));
  BindAck ack;
  ack.header_sign = (h->pfc_flags & pfc::SupportHeaderSign) != 0;
  const auto underrun = [] { return std::unexpected(OpcDaError::decode("bind_ack underrun")); };
  std::size_t pos = 16;
  if (b.size() < pos + 10) return underrun();
  ack.max_recv_frag = core::WireReader(b).u16le_at(pos + 2);
  ack.assoc_group_id = core::WireReader(b).u32le_at(pos + 4);
  const std::size_t sec_len = core::WireReader(b).u16le_at(pos + 8);
  pos += 10;
  if (b.size() - pos < sec_len) return underrun();
  pos += sec_len;
  // The result list starts on a 4-byte boundary after the secondary address: with a length of 5,
  // pos goes from 31 to 32.
  pos = (pos + 3) / 4 * 4;
  // Where the auth value begins. An auth_length larger than the PDU gives 0, and the result list
  // is then not read.
  const std::size_t auth_start = h->auth_length <= b.size() ? b.size() - h->auth_length : 0;
  if (pos < auth_start) {
    // The result list: a count, then 24-byte results whose first u16 is 0
    // for an accepted context.
    const std::size_t n = b[pos];
    core::WireReader results(b, pos + 4);
    for (std::size_t i = 0; i < n; ++i) {
      core::WireReader result = results.sub(24);
      if (result.u16le() == 0) ack.accepted = true;
    }
    // Checked after the loop, so an overrun discards the ack together with any `accepted` set on
    // the way. One accepted context is enough to set that flag.
    if (!results.ok())
      return std::unexpected(OpcDaError::decode(fmt::format("bind_ack result list of {} entries runs past its end", n)));
  }
  if (h->auth_length != 0 && b.size() >= std::size_t{h->auth_length} + 8)
    ack.server_auth.assign(b.end() - h->auth_length, b.end());
  return ack;
}

// A fault counts as a successful parse: the caller must look at `fault` before using the stub.
Result<ResponsePdu> parse_response_pdu(std::span<const std::uint8_t> b) {
  auto h = parse_pdu_header(b);
  if (!h) return std::unexpected(h.error());
  ResponsePdu r;
  if (h->ptype == ptype::Fault) {
    r.fault = true;
    r.status = b.size() >= 28 ? core::WireReader(b).u32le_at(24) : 0;
    return r;
  }
  if (h->ptype != ptype::Response)
    return std::unexpected(OpcDaError::decode(fmt::format("unexpected PDU type {}", h->ptype)));
  if (h->auth_length == 0) {
    if (b.size() < 24) return std::unexpected(OpcDaError::decode("response too short"));
    r.stub.assign(b.begin() + 24, b.end());
    return r;
  }
  if (b.size() < h->auth_length + std::size_t{8}) return std::unexpected(OpcDaError::decode("auth trailer underflow"));
  const std::size_t s = b.size() - h->auth_length;
  // Leaves room for the 24-byte head and the 8 verifier bytes before the auth value, so the stub
  // range below cannot run backwards.
  if (s < 32) return std::unexpected(OpcDaError::decode("response too short for trailer"));
  // With 80 bytes and an auth_length of 16, s is 64: the verifier starts at 56, its pad length is
  // at 58, and the stub is bytes 24 to 55. The padding is still at the end of that stub.
  r.auth_pad_length = b[s - 6];
  r.stub.assign(b.begin() + 24, b.begin() + static_cast<std::ptrdiff_t>(s - 8));
  r.auth_value.assign(b.begin() + static_cast<std::ptrdiff_t>(s), b.end());
  return r;
}

}  // namespace korvidane::io::opcda
