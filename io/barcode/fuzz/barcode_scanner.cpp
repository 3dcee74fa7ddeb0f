// What a client sends to the simulated scanner: the first byte decides how the
// rest is cut into reads and whether the client is the host's own link, whose
// lines carry written values as {"name": …, "value": …}. The scanner serves the
// client until the link ends.
#include <cstdint>
#include <memory>
#include <span>

#include "core/session_config.hpp"
#include "io/barcode/fuzz/common.hpp"
#include "io/barcode/server.hpp"
#include "tests/support/scripted_comm.hpp"

using namespace korvidane;
using namespace korvidane::io::barcode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  core::SessionConfig config;
  config.variables = fuzz_vars::scanner_variables();
  auto server = std::make_shared<BarcodeServer>(config, std::make_shared<core::ServerState>());
  auto comm = std::make_unique<korvidane::fuzzing::ScriptedComm>(
      korvidane::fuzzing::cut(std::span(data + 1, size - 1), data[0] >> 1));
  korvidane::fuzzing::run(server->serve_client(std::move(comm), (data[0] & 1) != 0));
  (void)server->poll();
  return 0;
}
