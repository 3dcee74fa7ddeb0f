// What MQTT clients send to the simulated broker: the first byte decides how
// the rest is cut into reads, whether the client is the host's own link, the
// payload format and whether a login is required.
// The broker serves it until the link ends, with login, variables on two
// topics (their payloads decoded at each poll) and small memory bounds; a second client then logs in with the same
// id, so that a session the first one left behind is taken over.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "core/json.hpp"
#include "core/session_config.hpp"
#include "io/mqtt/broker.hpp"
#include "tests/support/scripted_comm.hpp"

using namespace korvidane;
using namespace korvidane::io::mqtt;

namespace {

core::Variable topic(std::string name, std::string path, std::string type = "", std::string json_path = "") {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.write = true;
  v.parameters["Topic"] = std::move(path);
  if (!json_path.empty()) v.parameters["Path"] = std::move(json_path);
  return v;
}

Bytes resume() {
  Connect hello;
  hello.client_id = "fuzz";
  hello.clean_session = false;
  return encode(hello, ProtocolVersion::V311);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  core::SessionConfig config;
  config.variables = {topic("temp", "plant/temp", "float", "value.celsius"), topic("state", "plant/+/state"),
                      topic("raw", "plant/raw", "uint16")};
  static const char* formats[] = {"Json", "Text", "Binary", "Json"};
  config.settings = core::JsonValue::object();
  config.settings["payloadFormat"] = formats[(data[0] >> 2) & 3];
  if (data[0] & 2) {
    config.settings["username"] = "user";
    config.settings["password"] = "pass";
  }
  BrokerLimits limits;
  limits.max_packet = 4096;
  limits.session_messages = 8;
  limits.session_bytes = 4096;
  limits.stored_sessions = 4;
  limits.retained_topics = 16;
  limits.retained_bytes = 4096;
  limits.outbox_messages = 16;
  limits.connect_wait = std::chrono::milliseconds(50);
  auto broker = std::make_shared<MqttBroker>(config, std::make_shared<core::ServerState>(), limits);
  auto first = std::make_unique<korvidane::fuzzing::ScriptedComm>(
      korvidane::fuzzing::cut(std::span(data + 1, size - 1), data[0] >> 2));
  korvidane::fuzzing::run(broker->serve_client(std::move(first), (data[0] & 1) != 0));
  std::vector<korvidane::fuzzing::Bytes> again = {resume()};
  korvidane::fuzzing::run(broker->serve_client(std::make_unique<korvidane::fuzzing::ScriptedComm>(again), false));
  (void)broker->poll();
  return 0;
}
