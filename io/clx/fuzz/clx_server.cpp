// The simulated Logix controller on what a client sends. The first byte says
// whether the connection is the host's own, the second how the stream is cut
// into reads; the rest is the stream of encapsulation frames. Every reply is one
// whole frame echoing its request's command and sender context, and its CIP
// reply stays within the controller's reply size.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "io/clx/server.hpp"
#include "tests/support/fuzz_links.hpp"

using namespace korvidane;
using namespace korvidane::io::clx;

namespace {

std::vector<ClxVar> variables() {
  auto var = [](std::string tag, std::string type, std::uint32_t bits) {
    ClxVar v;
    v.name = tag;
    v.tag = std::move(tag);
    v.cip_type = clx_data_type(type);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    return v;
  };
  return {var("Speed", "DINT", 32), var("Grid[0,0]", "REAL", 32), var("Name", "STRING", 88 * 8),
          var("Flags", "DINT", 32 * 10)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool internal = data[0] & 1;
  fuzz::FuzzOutput output;
  ClxServer server(variables(), fuzz::fuzz_server_state());
  fuzz::fuzz_run([&] {
    return server.serve_client(std::make_unique<fuzz::FuzzStream>(std::span(data + 2, size - 2), data[1], output),
                               internal);
  });
  for (const auto& m : output.messages) {
    auto whole = complete_frame_size(m);
    if (!whole || *whole != m.size()) std::abort();
    const EncapHeader reply = EncapHeader::parse(m);
    if (reply.command == cmd::kRegisterSession) continue;
    const CpfPacket cpf = CpfPacket::parse(reply.data);
    if (cpf.items.size() != 2) std::abort();
    if (cpf.items[1].data.size() > kMaxReplyBytes + 2) std::abort();
  }
  return 0;
}
