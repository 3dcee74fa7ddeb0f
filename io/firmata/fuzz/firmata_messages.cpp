// What a board sends to the host's Firmata session: the first byte decides how
// the rest is cut into reads; the session's own reader gathers the pieces and
// turns every message into values of a set of variables that covers each pin
// mode, until the link ends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/this_coro.hpp>

#include "io/firmata/address.hpp"
#include "io/firmata/fuzz/common.hpp"
#include "io/firmata/session.hpp"
#include "tests/support/scripted_comm.hpp"

namespace asio = boost::asio;
using namespace korvidane;
using namespace korvidane::io::firmata;

namespace {

asio::awaitable<void> read_all(std::vector<korvidane::fuzzing::Bytes> pieces, bool set_digital_pin) {
  static const auto vars = to_firmata_var(fuzz_vars::board_variables());
  const std::size_t reads = pieces.size();
  auto comm = std::make_unique<korvidane::fuzzing::ScriptedComm>(std::move(pieces));
  FirmataIo io(std::move(comm), co_await asio::this_coro::executor, vars, set_digital_pin, false);
  for (std::size_t i = 0; i <= reads; ++i) {
    io.begin_cycle();
    auto outcome = co_await io.read_messages(std::chrono::milliseconds(1));
    if (!outcome) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  korvidane::fuzzing::run(
      read_all(korvidane::fuzzing::cut(std::span(data + 1, size - 1), data[0]), (data[0] & 1) != 0));
  return 0;
}
