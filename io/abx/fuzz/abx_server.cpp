// The simulated PCCC controller on what a client sends. The first byte picks
// the carrier (CSP, DF1 with BCC or with CRC), the family and whether the
// connection is the host's own; the second how the stream is cut into reads;
// the rest is the stream. Every CSP reply is one whole message; DF1 output is
// acknowledgements and frames whose check is right.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "io/abx/server.hpp"
#include "tests/support/fuzz_links.hpp"

using namespace korvidane;
using namespace korvidane::io::abx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t carrier = data[0] % 3;
  AbxSettings settings;
  settings.family = static_cast<PlcFamily>((data[0] / 3) % 3);
  settings.df1_crc = carrier == 2;
  const bool internal = data[0] & 0x80;
  fuzz::FuzzOutput output;
  AbxServer server({}, settings, carrier != 0, fuzz::fuzz_server_state());
  fuzz::fuzz_run([&] {
    return server.serve_client(std::make_unique<fuzz::FuzzStream>(std::span(data + 2, size - 2), data[1], output),
                               internal);
  });
  if (carrier == 0) {
    for (const auto& m : output.messages)
      if (m.size() < kCspHeaderSize || csp_length(m) + kCspHeaderSize != m.size()) std::abort();
  } else if (output.complete()) {
    Df1Receiver receiver(settings.df1_crc ? Df1Check::Crc16 : Df1Check::Bcc);
    for (const auto& m : output.messages)
      for (const auto& ev : receiver.receive(m))
        if (ev.kind == Df1Event::Kind::ChecksumError) std::abort();
  }
  return 0;
}
