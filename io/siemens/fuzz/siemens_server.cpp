// The simulated S7 controller over ISO-on-TCP on what a client sends. The first
// byte picks the CPU and whether the connection is the host's own, the second
// how the stream is cut into reads; the rest is the stream of TPKT frames. Each
// reply is one whole TPKT frame holding a TPDU that parses, and an S7 reply
// fits the largest PDU the controller agrees to.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "io/siemens/cotp.hpp"
#include "io/siemens/server.hpp"
#include "tests/support/fuzz_links.hpp"

using namespace korvidane;
using namespace korvidane::io::siemens;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto cpu = static_cast<CpuType>((data[0] & 0x7F) % 7);
  const bool internal = data[0] & 0x80;
  fuzz::FuzzOutput output;
  SiemensServer server({}, cpu, fuzz::fuzz_server_state());
  fuzz::fuzz_run([&] {
    return server.serve_client(std::make_unique<fuzz::FuzzStream>(std::span(data + 2, size - 2), data[1], output),
                               internal);
  });
  for (const auto& m : output.messages) {
    if (m.size() < 4 || TpktPacket::length_field(m) != m.size()) std::abort();
    auto tpdu = CotpPacket::parse(*TpktPacket::parse(m));
    if (!tpdu) std::abort();
    if (tpdu->type == CotpPduType::Data && tpdu->data.size() > S7ClientState::kMaxPdu) std::abort();
  }
  return 0;
}
