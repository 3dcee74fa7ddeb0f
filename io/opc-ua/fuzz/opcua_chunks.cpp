// A UA-TCP server's side of a conversation with the client: the first byte
// decides how the rest is cut into reads, the second in which order the client
// calls its services. The client says HEL, opens a channel with policy None and
// calls services one after another, each answer read from the script, until
// the channel goes down; then it closes the session and the channel.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "io/opc-ua/channel.hpp"
#include "io/opc-ua/services.hpp"
#include "io/opc-ua/session.hpp"
#include "tests/support/scripted_comm.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace asio = boost::asio;
using namespace korvidane::io::opcua;

namespace {

constexpr int kServices = 8;

// Every argument is a named local: g++ 12 mishandles temporaries with
// destructors that live across a co_await.
asio::awaitable<void> call(UaChannel& channel, int service, NodeId& token) {
  std::vector<NodeId> nodes;
  nodes.push_back(NodeId::num(0, 2258));
  nodes.push_back(NodeId::str(2, "Demo.Value"));
  nodes.push_back(NodeId::num(3, 1001));
  const Identity anonymous;
  std::vector<WriteValue> values;
  values.push_back(WriteValue{nodes[1], Variant(std::int32_t{42})});
  std::vector<std::pair<std::uint32_t, NodeId>> items;
  items.emplace_back(1, nodes[0]);
  items.emplace_back(2, nodes[1]);
  std::vector<Acknowledgement> acks;
  acks.push_back(Acknowledgement{7, 1});
  const NodeId objects = NodeId::num(0, 85);
  const ChannelPolicy none;
  switch (service) {
    case 0: (void)co_await get_endpoints(channel); break;
    case 1: {
      auto session = co_await establish_session(channel, anonymous, "fuzz", none);
      if (session) token = session->authentication_token;
      break;
    }
    case 2: (void)co_await read_values(channel, token, nodes); break;
    case 3: (void)co_await write_values(channel, token, values); break;
    case 4: (void)co_await create_subscription(channel, token, 500.0); break;
    case 5: (void)co_await create_monitored_items(channel, token, 7, items); break;
    case 6: (void)co_await publish(channel, token, acks, std::chrono::milliseconds(5000)); break;
    default: (void)co_await browse_node(channel, token, objects); break;
  }
}

asio::awaitable<void> converse(std::vector<korvidane::fuzzing::Bytes> pieces, int first) {
  auto comm = std::make_unique<korvidane::fuzzing::ScriptedComm>(std::move(pieces));
  auto channel = co_await UaChannel::connect("opc.tcp://127.0.0.1:4840/fuzz", std::move(comm));
  if (!channel) co_return;
  if (!co_await (*channel)->open_secure_channel_none()) co_return;
  NodeId token;
  for (int i = 0; i < 2 * kServices && (*channel)->is_ok(); ++i)
    co_await call(**channel, (first + i) % kServices, token);
  co_await close_session(**channel, token);
  co_await (*channel)->close_secure_channel();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  korvidane::fuzzing::run(
      converse(korvidane::fuzzing::cut(std::span(data + 2, size - 2), data[0]), data[1] % kServices));
  return 0;
}

KV_COROUTINE_FRAMES_END
