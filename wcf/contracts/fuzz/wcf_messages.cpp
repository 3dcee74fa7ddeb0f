// What a net.tcp server sends in its SizedEnvelope records, as the Tessel
// client reads them: the input is a run of records, each a 7-bit encoded size
// and that many bytes of binary-session payload. Every payload adds its
// strings to the connection's one session dictionary; its document is read as
// binary XML and then as the client reads replies: the SOAP fault, the
// addressing headers, the GetBlockData records and an address record.
#include <cstdint>
#include <span>
#include <vector>

#include "wcf/contracts/contracts.hpp"
#include "wcf/nettcp/framing.hpp"
#include "wcf/nettcp/messages.hpp"
#include "wcf/nettcp/nbfx.hpp"

using namespace korvidane::wcf;

namespace {

void read_reply(const XmlEvents& events) {
  (void)find_soap_fault(events);
  (void)element_text_by_name(events, "Action");
  (void)element_text_by_name(events, "Identifier");
  (void)trace_list(element_names(events));
  (void)trace_list(nonblank_texts(events));
  const korvidane::wcf::contracts::Events all(events);
  (void)korvidane::wcf::contracts::block_data_records(all);
  const auto body = korvidane::wcf::contracts::body_children(all);
  for (const auto& group : korvidane::wcf::contracts::group_child_elements(body))
    (void)korvidane::wcf::contracts::parse_address_spec(group.events);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SessionDictionary dict;
  std::size_t pos = 0;
  while (pos < size) {
    std::uint32_t n = 0;
    bool ended = false;
    for (int i = 0; i < 5 && pos < size; ++i) {
      const std::uint8_t b = data[pos++];
      n |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        ended = true;
        break;
      }
    }
    if (!ended || n > size - pos) return 0;
    std::vector<std::uint8_t> payload(data + pos, data + pos + n);
    pos += n;
    auto document = read_binary_session_payload(std::move(payload), dict);
    if (!document) return 0;
    auto parsed = parse_nbfx_checked(*document, dict);
    read_reply(parsed.events);
  }
  return 0;
}
