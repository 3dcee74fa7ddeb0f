// The ADS client on what a router and a PLC answer. The first byte picks what
// the client asks (a read, write and read-write, or the symbol upload and its
// table walk), the second how the stream is cut into reads; the rest is the
// stream of AMS/TCP frames. A symbol table the upload accepts is never larger
// than the length the upload information announced.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "io/ads/client.hpp"
#include "io/ads/symbols.hpp"
#include "tests/support/fuzz_links.hpp"

using namespace korvidane;
using namespace korvidane::io::ads;
namespace asio = boost::asio;

namespace {

const AmsAddress kAddress{{5, 1, 2, 3, 1, 1}, 851, {192, 168, 0, 10, 1, 1}, 32905};

asio::awaitable<void> client_exchanges(AdsClient& client, std::uint8_t mode) {
  if (mode & 1) {
    auto table = co_await upload_symbol_table(client);
    if (!table) co_return;
    if (table->size() > kMaxSymbolTable) std::abort();
    const auto symbols = parse_symbol_table(*table);
    (void)symbols_to_variables(symbols, {"Inputs", "Outputs", "Other"});
    co_return;
  }
  auto read = co_await client.read(0x4020, 0, 16);
  if (read && read->size() > 16 + kMaxAmsLength) std::abort();
  if (!client.is_ok()) co_return;
  const core::Bytes value{1, 2, 3, 4};
  (void)co_await client.write(0x4020, 4, value);
  if (!client.is_ok()) co_return;
  const std::string name = "MAIN.counter";
  (void)co_await client.read_write(kGroupHandleByName, 0, 4,
                                   std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  fuzz::FuzzOutput output;
  AdsClient client(std::make_unique<fuzz::FuzzStream>(std::span(data + 2, size - 2), data[1], output), kAddress);
  fuzz::fuzz_run([&] { return client_exchanges(client, data[0]); });
  return 0;
}
