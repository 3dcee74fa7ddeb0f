// The PCCC client on what a controller answers. The first byte picks the
// carrier (CSP on TCP, DF1 with BCC or with CRC) and the controller family, the
// second how the stream is cut into reads and how much the read asks for; the
// rest is the stream: [the CSP connect answer,] then the replies to a read, a
// word write and a masked write. A read that succeeds gives the bytes asked for.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "io/abx/client.hpp"
#include "tests/support/fuzz_links.hpp"

using namespace korvidane;
using namespace korvidane::io::abx;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> client_exchanges(AbxClient& client, bool csp, std::size_t count) {
  if (csp && !co_await client.csp_connect()) co_return;
  auto read = co_await client.read(PcccFileType::N, 7, 0, count);
  if (read && read->size() != count) std::abort();
  if (!client.is_ok()) co_return;
  const Bytes words(2 * (count / 2 + 1), 0x33);
  (void)co_await client.write_words(PcccFileType::N, 7, 3, words);
  if (!client.is_ok()) co_return;
  (void)co_await client.write_masked(PcccFileType::B, 3, 1, 0x00F0, 0x0050);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  AbxFraming framing;
  switch (data[0] % 3) {
    case 0: framing = {AbxFramingKind::Csp, Df1Check::Bcc}; break;
    case 1: framing = {AbxFramingKind::Df1, Df1Check::Bcc}; break;
    default: framing = {AbxFramingKind::Df1, Df1Check::Crc16}; break;
  }
  const auto family = static_cast<PlcFamily>((data[0] / 3) % 3);
  const std::size_t count = 2 + (data[1] >> 3) * 2;
  fuzz::FuzzOutput output;
  AbxClient client(std::make_unique<fuzz::FuzzStream>(std::span(data + 2, size - 2), data[1] & 7, output), framing,
                   family);
  fuzz::fuzz_run([&] { return client_exchanges(client, framing.kind == AbxFramingKind::Csp, count); });
  return 0;
}
