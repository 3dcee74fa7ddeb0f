// The EtherNet/IP client on what a Logix controller answers. The first byte
// says whether the client talks over a CIP connection (after a Forward Open),
// the second how the stream is cut into reads and how much the read wants; the
// rest is the stream of replies to RegisterSession, [Forward Open,] a read that
// follows partial transfers, a Multiple Service Packet of two reads, a write and
// a Read-Modify-Write.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "io/clx/client.hpp"
#include "tests/support/fuzz_links.hpp"

using namespace korvidane;
using namespace korvidane::io::clx;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> client_exchanges(ClxClient& client, bool connected, std::size_t want) {
  if (!co_await client.register_session()) co_return;
  if (connected && !co_await client.forward_open()) co_return;
  auto path = client.tag_path("Motor[2].Speed");
  if (!path) std::abort();
  auto read = co_await client.read_tag(*path, 1, want);
  if (read && read->partial && read->value.size() < want) std::abort();
  if (!client.is_ok()) co_return;
  const std::vector<core::Bytes> requests{encode_read_tag(*path, 1), encode_read_tag(*path, 2)};
  auto multi = co_await client.send_request(encode_multiple_service(requests));
  if (multi) {
    if (auto reply = parse_cip_reply(*multi)) {
      auto parts = parse_multiple_service_reply(reply->data, 2);
      if (parts) {
        if (parts->size() != 2) std::abort();
        for (const auto& p : *parts) (void)parse_read_tag_reply(p);
      }
    }
  }
  if (!client.is_ok()) co_return;
  const core::Bytes value(4, 0x11);
  (void)co_await client.write_tag(*path, CipType{0xC4, 0}, 1, value);
  if (!client.is_ok()) co_return;
  const core::Bytes or_mask{0x01, 0, 0, 0}, and_mask{0xFF, 0xFF, 0xFF, 0xFF};
  (void)co_await client.read_modify_write(*path, or_mask, and_mask);
  co_await client.close();
}

// The client lives and ends on the loop, as a session's does: one dropped
// without close() stops its reply time-out on its way out.
asio::awaitable<void> client_session(core::CommPtr link, core::Bytes route, bool connected, std::size_t want) {
  ClxClient client(std::move(link), std::move(route), connected);
  co_await client_exchanges(client, connected, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool connected = data[0] & 1;
  const core::Bytes route = data[0] & 2 ? core::Bytes{0x01, 0x00} : core::Bytes{};
  const std::size_t want = 4 + static_cast<std::size_t>(data[1] >> 3) * 64;
  fuzz::FuzzOutput output;
  auto link = std::make_unique<fuzz::FuzzStream>(std::span(data + 2, size - 2), data[1] & 7, output);
  fuzz::fuzz_run([&] { return client_session(std::move(link), route, connected, want); });
  return 0;
}
