// The S7 client over ISO-on-TCP on what a controller answers. The first byte
// says how the stream is cut into reads, the second sizes the read and picks
// the area; the rest is the stream: the connection confirm, the setup reply,
// then the replies to a read, a write and a bit write. A read that succeeds
// returns exactly the bytes asked for.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "io/siemens/s7_link.hpp"
#include "io/siemens/session.hpp"
#include "tests/support/fuzz_links.hpp"

using namespace korvidane;
using namespace korvidane::io::siemens;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> client_exchanges(core::CommPtr comm, std::uint8_t shape) {
  std::vector<std::uint8_t> tsap{0x01, 0x02};
  auto link = co_await connect_s7_tcp(std::move(comm), std::move(tsap), 480);
  if (!link) co_return;
  if ((*link)->pdu_length() > 480) std::abort();
  SiemensSession session(std::move(*link), {});
  // Counters are 2-byte elements: an even start and length there.
  const bool counters = shape & 1;
  const S7Key key{1, static_cast<std::uint8_t>(counters ? 0x1C : 0x84)};
  const std::uint64_t len = 2 + std::uint64_t{shape} * 4;
  auto read = co_await session.read_bytes(key, counters ? 0 : 3, len);
  if (read && read->size() != len) std::abort();
  if (!session.is_ok()) co_return;
  const Bytes bytes(len, 0x5A);
  (void)co_await session.write_bytes(key, 0, bytes);
  if (!session.is_ok()) co_return;
  (void)co_await session.write_bit(S7Key{1, 0x84}, 2, 5, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  fuzz::FuzzOutput output;
  auto comm = std::make_unique<fuzz::FuzzStream>(std::span(data + 2, size - 2), data[0], output);
  fuzz::fuzz_run([&] { return client_exchanges(std::move(comm), data[1]); });
  return 0;
}
