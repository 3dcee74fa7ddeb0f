// The simulated Modbus TCP device on what a client sends: the first byte sets
// whether unit ids are ignored and whether the connection is the host's own,
// the second how the stream is cut into reads, the rest is the stream. Each
// request gets at most one reply, and every reply is one whole MBAP frame that
// echoes its request's transaction id, of at most 260 bytes (a Modbus TCP frame)
// unless it echoes a longer request.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "io/modbus/frame.hpp"
#include "io/modbus/server.hpp"
#include "tests/support/fuzz_links.hpp"

using namespace korvidane;
using namespace korvidane::io::modbus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool ignore_slave_id = data[0] & 1;
  const bool internal = data[0] & 2;
  std::span<const std::uint8_t> stream(data + 2, size - 2);
  fuzz::FuzzOutput output;
  auto state = fuzz::fuzz_server_state();
  ModbusServer server({}, ignore_slave_id, state);
  fuzz::fuzz_run(
      [&] { return server.serve_client(std::make_unique<fuzz::FuzzStream>(stream, data[1], output), internal); });

  // Requests in the stream, framed the way the server frames them.
  std::vector<std::uint16_t> tids;
  std::vector<std::size_t> sizes;
  MbapFrameAssembler frames;
  for (std::uint8_t b : stream)
    if (frames.push(b)) {
      if (frames.frame().size() >= 8) {
        tids.push_back(static_cast<std::uint16_t>(frames.frame()[0] << 8 | frames.frame()[1]));
        sizes.push_back(frames.frame().size());
      }
      frames.clear();
    }
  if (output.messages.size() > tids.size()) std::abort();
  if (output.messages.size() != tids.size() && output.complete()) std::abort();
  for (std::size_t i = 0; i < output.messages.size(); ++i) {
    const auto& m = output.messages[i];
    if (m.size() < 9 || m.size() > std::max<std::size_t>(260, sizes[i])) std::abort();
    auto reply = decode_mbap_datagram(m);
    if (!reply || reply->transaction_id != tids[i] || reply->data.size() + 8 != m.size()) std::abort();
  }
  return 0;
}
