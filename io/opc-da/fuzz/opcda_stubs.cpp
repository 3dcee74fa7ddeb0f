// What a DCOM server sends to the OPC DA client, short of the link: the first
// byte picks what the rest is read as (a PDU as header, bind_ack and
// response; an NTLM CHALLENGE, answered as the client would; an OBJREF; the
// activation, read, browse-enumeration and ORPCTHAT stubs; a VARIANT; UTF-16).
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "io/opc-da/dcom.hpp"
#include "io/opc-da/ndr.hpp"
#include "io/opc-da/ntlm.hpp"
#include "io/opc-da/oaut.hpp"
#include "io/opc-da/opc.hpp"
#include "io/opc-da/pdu.hpp"

using namespace korvidane::io::opcda;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      (void)parse_pdu_header(bytes);
      (void)parse_bind_ack(bytes);
      (void)parse_response_pdu(bytes);
      break;
    case 1: {
      auto challenge = NtlmChallengeMessage::parse(bytes);
      if (!challenge) break;
      NtlmFixedInputs fixed;
      fixed.client_challenge = std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
      fixed.timestamp = 133000000000000000ULL;
      fixed.exported_key = Key16{};
      const NtlmCredentials credentials{"DOMAIN", "user", "secret"};
      const auto negotiate = NtlmNegotiateMessage::build();
      auto auth = NtlmAuthenticateMessage::build(negotiate, *challenge, credentials, fixed);
      (void)redacted_authenticate_hex(auth);
      break;
    }
    case 2:
      if (auto ref = ObjRef::parse(bytes)) (void)tcp_binding_endpoint(ref->bindings.string_bindings);
      break;
    case 3:
      if (auto reply = parse_create_instance_reply(bytes)) (void)tcp_binding_endpoint(reply->bindings);
      break;
    case 4: {
      NdrReader r(bytes);
      while (r.remaining() > 0) {
        auto v = read_variant(r);
        if (!v) break;
        (void)v->value.dump();
      }
      break;
    }
    case 5: (void)parse_read_reply(bytes); break;
    case 6: (void)parse_enum_next_reply(bytes); break;
    case 7: {
      NdrReader r(bytes);
      (void)OrpcThat::read(r);
      (void)stub_hresult(bytes);
      break;
    }
    default: {
      std::u16string units(bytes.size() / 2, u'\0');
      std::memcpy(units.data(), bytes.data(), units.size() * 2);
      (void)utf16_to_utf8(units);
      break;
    }
  }
  return 0;
}
