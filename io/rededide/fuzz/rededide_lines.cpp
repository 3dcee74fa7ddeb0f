// What a device sends to the host's ReDedide session: the first byte decides
// how the rest is cut into reads. The session discovers the declarations up to
// IO::END, then reads value lines until the link ends. Every value a line
// gives must write back as a line that reads as the same value.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "core/event_cache.hpp"
#include "io/rededide/line.hpp"
#include "io/rededide/session.hpp"
#include "tests/support/scripted_comm.hpp"

namespace asio = boost::asio;
using namespace korvidane;
using namespace korvidane::io::rededide;

namespace {

// A value read from a line, written as a line and read again, is the same value.
// Each type reads as a JSON kind of its own, which tells the type back.
void check_round_trip(const core::JsonValue& value) {
  if (value.is_null()) return;
  const auto type = value.is_boolean()          ? EReDedideType::Bool
                    : value.is_number_integer() ? EReDedideType::Int
                    : value.is_number_float()   ? EReDedideType::Float
                                                : EReDedideType::String;
  auto text = format_value(type, value);
  if (!text) std::abort();
  auto line = parse_line("x=" + *text);
  auto* v = std::get_if<ValueLine>(&line);
  if (v == nullptr || v->value != *text) std::abort();
  const auto again = parse_value(type, v->value);
  if (again != value) std::abort();
}

asio::awaitable<void> read_all(std::vector<korvidane::fuzzing::Bytes> pieces) {
  const std::size_t reads = pieces.size();
  auto comm = std::make_unique<korvidane::fuzzing::ScriptedComm>(std::move(pieces));
  ReDedideIo io(std::move(comm), co_await asio::this_coro::executor, false);
  core::EventCache cache;
  (void)co_await io.discover(cache, std::chrono::milliseconds(50));
  for (std::size_t i = 0; i <= reads; ++i) {
    io.begin_cycle();
    auto outcome = co_await io.read_messages(std::chrono::milliseconds(1));
    if (!outcome) break;
    for (const auto& update : outcome->updates) check_round_trip(update.second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  korvidane::fuzzing::run(read_all(korvidane::fuzzing::cut(std::span(data + 1, size - 1), data[0])));
  return 0;
}
