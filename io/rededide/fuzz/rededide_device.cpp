// What a host sends to the simulated ReDedide device: the first byte decides
// how the rest is cut into reads and whether the client is the host's own link.
// The device serves it until the link ends, with a point of every type.
#include <cstdint>
#include <memory>
#include <span>

#include "core/session_config.hpp"
#include "io/rededide/server.hpp"
#include "tests/support/scripted_comm.hpp"

using namespace korvidane;
using namespace korvidane::io::rededide;

namespace {

core::Variable point(std::string name, std::string type, bool write) {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.write = write;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  core::SessionConfig config;
  config.variables = {point("Lamp", "bool", true), point("Count", "int32", true), point("Level", "double", false),
                      point("Label", "string", true)};
  auto server = std::make_shared<ReDedideServer>(config, std::make_shared<core::ServerState>());
  auto comm = std::make_unique<korvidane::fuzzing::ScriptedComm>(
      korvidane::fuzzing::cut(std::span(data + 1, size - 1), data[0] >> 1));
  korvidane::fuzzing::run(server->serve_client(std::move(comm), (data[0] & 1) != 0));
  (void)server->poll();
  return 0;
}
