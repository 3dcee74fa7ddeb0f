// What a reader sends to the host's Barcode session: the first byte decides how
// the rest is cut into reads, whether each read ends a transport message (as
// over WebSocket) and whether the link is the host's own one to the simulated
// scanner. The session polls until the link ends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/this_coro.hpp>

#include "core/session_config.hpp"
#include "io/barcode/fuzz/common.hpp"
#include "io/barcode/session.hpp"
#include "tests/support/scripted_comm.hpp"

namespace asio = boost::asio;
using namespace korvidane;
using namespace korvidane::io::barcode;

namespace {

asio::awaitable<void> poll_all(std::vector<korvidane::fuzzing::Bytes> pieces, bool messages, bool loopback) {
  const std::size_t reads = pieces.size();
  core::SessionConfig config;
  config.variables = fuzz_vars::scanner_variables();
  BarcodeTiming timing;
  timing.first_wait = std::chrono::milliseconds(2);
  timing.burst_gap = std::chrono::milliseconds(1);
  BarcodeSession session(std::make_unique<korvidane::fuzzing::ScriptedComm>(std::move(pieces), messages),
                         co_await asio::this_coro::executor, config, loopback, timing);
  for (std::size_t i = 0; i <= reads && session.is_ok(); ++i) (void)co_await session.poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  korvidane::fuzzing::run(poll_all(korvidane::fuzzing::cut(std::span(data + 1, size - 1), data[0] >> 2),
                                   (data[0] & 1) != 0, (data[0] & 2) != 0));
  return 0;
}
