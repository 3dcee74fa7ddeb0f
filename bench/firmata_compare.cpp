// Parse rates of a recorded 10 MB Firmata stream and a 10 MB ReDedide stream, in
// one run:
//   1. our codec alone (the receive loop: 1 KB chunks, parse, decode into values);
//   2. our session reading the stream from a loopback TCP link until its last value
//      shows (what the user waits for);
//   3. beside them the same file parsed by firmata-io (node) and by a python3 line
//      reader.
// Prints MB/s for each and the ratios ours / peer (higher is better).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/run_capture.hpp"
#include "comm/tcp/comm_tcp.hpp"
#include "core/decoder.hpp"
#include "io/firmata/codec.hpp"
#include "io/firmata/session.hpp"
#include "io/rededide/line.hpp"
#include "io/rededide/session.hpp"

namespace asio = boost::asio;
using namespace korvidane;
namespace firmata = korvidane::io::firmata;
namespace rededide = korvidane::io::rededide;
using Clock = std::chrono::steady_clock;

using korvidane::bench::run_capture;

namespace {

// The stream builders test this size only between rounds, so a stream ends on a whole message and
// runs a little past it.
constexpr std::size_t kStreamSize = 10 * 1000 * 1000;
// The largest value two 7-bit data bytes can carry, sent as 0x7F 0x7F. The generated readings are
// taken modulo 1024 and stay at or below 1023.
constexpr std::uint16_t kEndValue = 16383;  // the last analog report; no earlier one has it

// Reads and drops whatever the session sends (its queries) until the link ends.
asio::awaitable<void> drain(std::shared_ptr<core::Comm> link) {
  std::vector<std::uint8_t> sink(4096);
  while (true) {
    auto n = co_await link->read(sink);
    if (!n || *n == 0) co_return;
  }
}

// Writes the stream; `bytes` outlives the run.
asio::awaitable<void> feed(std::shared_ptr<core::Comm> link, std::span<const std::uint8_t> bytes) {
  // The coroutine's own shared_ptr keeps the link alive while this detached write is still under
  // way.
  co_await link->write(bytes);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns the number after the first "key " in a peer's output: "MB/s 12.5" gives 12.5. A missing
// key gives 0, which main takes as no result from that peer; std::stod throws when no number
// follows the key.
double field(const std::string& out, const std::string& key) {
  const auto at = out.find(key + " ");
  return at == std::string::npos ? 0.0 : std::stod(out.substr(at + key.size() + 1));
}

// What a board with six analog inputs, twelve digital inputs and an I2C sensor sends:
// its greeting and pin table, then reports.
firmata::Bytes firmata_stream() {
  using namespace firmata;
  Bytes out = protocol_version_reply();
  auto add = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  add(firmware_reply("StandardFirmata.ino"));
  std::vector<PinCapabilities> pins(20, PinCapabilities{{0, 1}, {1, 1}, {0x0B, 1}});
  // 0x7F marks a pin without an analog channel. The loop below gives pins 14 to 19 the channels 0
  // to 5.
  Bytes mapping(20, 0x7F);
  for (int ch = 0; ch < 6; ++ch) {
    pins[14 + ch].emplace_back(2, 10);
    mapping[14 + ch] = static_cast<std::uint8_t>(ch);
  }
  add(capability_reply(pins));
  add(analog_mapping_reply(mapping));
  for (std::uint32_t i = 0; out.size() < kStreamSize; ++i) {
    for (std::uint8_t ch = 0; ch < 6; ++ch) {
      // Sent as the seven low bits and then the rest: for i = 1 and ch = 2, v is 269 and goes out
      // as 13 and 2, since 2 * 128 + 13 = 269.
      const auto v = static_cast<std::uint16_t>((i * 7 + ch * 131) % 1024);
      add(Bytes{static_cast<std::uint8_t>(kAnalogMessage | ch), static_cast<std::uint8_t>(v & 0x7F),
                static_cast<std::uint8_t>(v >> 7)});
    }
    // The mask keeps bits 0 and 1 clear; firmata_vars declares digital inputs only from pin 2 on.
    add(digital_port_write(0, static_cast<std::uint8_t>(i & 0xFC)));
    add(digital_port_write(1, static_cast<std::uint8_t>((i >> 3) & 0x3F)));
    if (i % 4 == 0) {
      const std::uint8_t value[1] = {static_cast<std::uint8_t>(i)};
      add(i2c::reply(0x48, 1, value));
    }
  }
  // The end marker goes out on channel 5, because firmata_session_rate watches the sixth variable
  // for it.
  add(Bytes{static_cast<std::uint8_t>(kAnalogMessage | 5), kEndValue & 0x7F, kEndValue >> 7});
  return out;
}

// The order matters: poll results are read by index, and a5 must stay at position 5 for the end
// check in firmata_session_rate.
std::vector<core::Variable> firmata_vars() {
  std::vector<core::Variable> vars;
  auto var = [&](std::string name, std::string mode, int pin, core::VariableParameters more = {}) {
    core::Variable v;
    v.name = std::move(name);
    v.parameters = std::move(more);
    v.parameters["PinMode"] = std::move(mode);
    v.parameters["Pin"] = std::to_string(pin);
    vars.push_back(std::move(v));
  };
  for (int ch = 0; ch < 6; ++ch) var("a" + std::to_string(ch), "AnalogInput", ch);
  for (int pin = 2; pin < 14; ++pin) var("d" + std::to_string(pin), "DigitalInput", pin);
  // 72 is 0x48, the address the stream's I2C replies carry, and register 1 is theirs as well.
  var("sensor", "I2C", 0, {{"I2cAddress", "72"}, {"I2cRegister", "1"}});
  return vars;
}

// The receive loop of the session without the link: 1 KB at a time, parse, and
// decode each report into the values of its variables.
double firmata_codec_rate(const firmata::Bytes& stream) {
  using namespace firmata;
  const auto* u16 = core::decoder_by_id_cached("UInt16 LittleEndian");
  const auto* boolean = core::decoder_by_id_cached("bool");
  std::size_t values = 0;
  const auto start = Clock::now();
  // Holds the bytes not yet parsed. A message cut by a chunk's end stays here and is completed by
  // the next chunk.
  Bytes buffer;
  for (std::size_t at = 0; at < stream.size(); at += 1024) {
    buffer.insert(buffer.end(), stream.begin() + static_cast<long>(at),
                  stream.begin() + static_cast<long>(std::min(stream.size(), at + 1024)));
    std::size_t offset = 0;
    for (;;) {
      auto parsed = try_parse(std::span(buffer).subspan(offset));
      // This is the only way out of the loop, so try_parse has to return NeedMore for an empty
      // span too.
      if (std::holds_alternative<NeedMore>(parsed)) break;
      if (std::holds_alternative<FirmataError>(parsed)) {
        // On an error a single byte is skipped, and parsing tries again from the next one until it
        // meets a message.
        ++offset;
        continue;
      }
      auto& done = std::get<Parsed>(parsed);
      // consumed must be at least 1, or the loop would parse the same message forever.
      offset += done.consumed;
      if (const auto* a = std::get_if<AnalogMessage>(&done.message)) {
        // Low byte first, as the little-endian decoder reads it: 269 (0x010D) becomes 0x0D, 0x01,
        // and the other six bytes stay zero.
        const std::uint8_t bytes[8] = {static_cast<std::uint8_t>(a->value), static_cast<std::uint8_t>(a->value >> 8)};
        values += u16->decode(bytes).has_value();
      } else if (const auto* d = std::get_if<DigitalMessage>(&done.message)) {
        for (int bit = 0; bit < 8; ++bit) {
          const std::uint8_t bytes[8] = {static_cast<std::uint8_t>((d->value >> bit) & 1)};
          values += boolean->decode(bytes).has_value();
        }
      } else if (const auto* o = std::get_if<Other>(&done.message); o && o->command == kI2cReply) {
        values += i2c::parse_reply(o->data).has_value();
      }
    }
    // Drops the parsed bytes once per chunk; erasing after each message would move the remaining
    // bytes every time.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(offset));
  }
  const double s = seconds_since(start);
  if (values == 0) std::printf("(no values decoded)\n");
  return stream.size() / 1e6 / s;
}

// Our session reading the stream from a loopback link until the last report shows.
double firmata_session_rate(const firmata::Bytes& stream) {
  // One thread runs both ends of the link, so the rate also carries the cost of sending the
  // stream.
  asio::io_context io;
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<double> {
        auto listener = co_await comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, core::MessageLog());
        comm::tcp::CommTcpClientConnector connector("127.0.0.1", (*listener)->local_port(), core::MessageLog());
        // The system completes the connection for the listening socket, so open can finish before
        // accept is awaited in this same coroutine.
        auto client = co_await connector.open();
        auto board = co_await (*listener)->accept();
        std::shared_ptr<core::Comm> board_link(std::move(*board));
        core::SessionConfig cfg;
        cfg.variables = firmata_vars();
        cfg.comm_type = core::ECommType::TcpClient;
        // The board answers the firmware query; everything after it is the stream.
        const auto hello = firmata::firmware_reply("StandardFirmata.ino");
        // Sent before connect is awaited: nothing else on this side would answer the query while
        // this coroutine waits.
        co_await board_link->write(hello);
        auto session = co_await firmata::FirmataSession::connect(std::move(*client), cfg);
        if (!session) co_return 0.0;
        const auto ex = co_await asio::this_coro::executor;
        // Without a reader on the board's side, the session's queries could fill the socket
        // buffers and stall its writes.
        asio::co_spawn(ex, drain(board_link), asio::detached);
        const auto start = Clock::now();
        // Spawned instead of awaited, so that writing the 10 MB and polling take turns on the one
        // thread.
        asio::co_spawn(ex, feed(board_link, std::span<const std::uint8_t>(stream)), asio::detached);
        for (;;) {
          auto values = co_await (*session)->poll();
          // Index 5 is a5. The link keeps the order of the bytes, so once the marker shows,
          // everything before it has been read.
          if (values[5].value == kEndValue) break;
        }
        const double s = seconds_since(start);
        // Ends the read that drain waits in; io.run returns only when no coroutine has work left.
        board_link->close();
        co_return stream.size() / 1e6 / s;
      },
      asio::use_future);
  io.run();
  return f.get();
}

std::string rededide_stream() {
  // Count is declared first, and rededide_session_rate looks for the end marker in the first
  // polled value.
  std::string out = "IO::IN:INT:Count=0\r\nIO::IN:REAL:Temp=0\r\nIO::OUT:BOOL:Lamp=0\r\nIO::END\r\n";
  char line[64];
  for (std::uint32_t i = 0; out.size() < kStreamSize; ++i) {
    // snprintf fills line before append runs and returns the length, so just the written
    // characters are added.
    out.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "IO::IN::Count=%u\r\n", i)));
    out.append(line,
               static_cast<std::size_t>(std::snprintf(line, sizeof line, "IO::IN::Temp=%u.%u\r\n", i % 40, i % 10)));
    out.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "IO::OUT::Lamp=%u\r\n", i & 1)));
  }
  // The end marker: the counts before it are printed unsigned and are never negative.
  out += "IO::IN::Count=-1\r\n";
  return out;
}

double rededide_codec_rate(const std::string& stream) {
  using namespace rededide;
  std::size_t values = 0;
  const auto start = Clock::now();
  Bytes buffer;
  for (std::size_t at = 0; at < stream.size(); at += 1024) {
    const auto n = std::min<std::size_t>(1024, stream.size() - at);
    buffer.insert(buffer.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
    // take_line must remove the line it returns from buffer; an unfinished last line stays for the
    // next chunk.
    while (auto line = take_line(buffer)) {
      auto parsed = parse_line(*line);
      if (const auto* v = std::get_if<ValueLine>(&parsed)) {
        // The value lines carry no type, so it is chosen by name to agree with the header's
        // declarations.
        const auto type = v->name == "Temp"   ? EReDedideType::Float
                          : v->name == "Lamp" ? EReDedideType::Bool
                                              : EReDedideType::Int;
        values += !parse_value(type, v->value).is_null();
      }
    }
  }
  const double s = seconds_since(start);
  if (values == 0) std::printf("(no values parsed)\n");
  return stream.size() / 1e6 / s;
}

double rededide_session_rate(const std::string& stream) {
  asio::io_context io;
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<double> {
        auto listener = co_await comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, core::MessageLog());
        comm::tcp::CommTcpClientConnector connector("127.0.0.1", (*listener)->local_port(), core::MessageLog());
        auto client = co_await connector.open();
        auto device = co_await (*listener)->accept();
        std::shared_ptr<core::Comm> device_link(std::move(*device));
        // 9 is the length of the IO::END line with its CR and LF, so header_end is the first byte
        // of the value lines.
        const auto header_end = stream.find("IO::END\r\n") + 9;
        const std::string header = stream.substr(0, header_end);
        co_await device_link->write(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
        core::SessionConfig cfg;
        cfg.comm_type = core::ECommType::TcpClient;
        auto session = co_await rededide::ReDedideSession::connect(std::move(*client), cfg);
        if (!session) co_return 0.0;
        const auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, drain(device_link), asio::detached);
        const auto start = Clock::now();
        const std::string_view body = std::string_view(stream).substr(header_end);
        asio::co_spawn(ex,
                       feed(device_link, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())),
                       asio::detached);
        for (;;) {
          auto values = co_await (*session)->poll();
          if (!values.empty() && values[0].value == -1) break;
        }
        const double s = seconds_since(start);
        device_link->close();
        // Only the body counts here, since the header was sent before the clock started.
        co_return body.size() / 1e6 / s;
      },
      asio::use_future);
  io.run();
  return f.get();
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("kv-firmata-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string source = KV_SOURCE_DIR;

  const auto fstream_bytes = firmata_stream();
  const auto ffile = (dir / "firmata.bin").string();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // peer opens it.
  std::ofstream(ffile, std::ios::binary)
      .write(reinterpret_cast<const char*>(fstream_bytes.data()), static_cast<std::streamsize>(fstream_bytes.size()));
  const double f_codec = firmata_codec_rate(fstream_bytes);
  const double f_session = firmata_session_rate(fstream_bytes);
  // 2>&1 brings the peer's error text into the output, which is printed beside its rate; that
  // line's newline comes from there as well.
  const auto js = run_capture("NODE_PATH=" + source + "/tests/peers/node_modules node " + source +
                              "/bench/firmata_parse.js " + ffile + " 2>&1");
  const double f_peer = field(js, "MB/s");
  std::printf("Firmata, %.1f MB stream\n", fstream_bytes.size() / 1e6);
  std::printf("  our codec              %8.2f MB/s\n", f_codec);
  std::printf("  our session over TCP   %8.2f MB/s\n", f_session);
  std::printf("  firmata-io (node)      %8.2f MB/s   %s", f_peer, js.c_str());
  if (f_peer > 0)
    std::printf("  ratio codec / firmata-io %.2f, session / firmata-io %.2f\n", f_codec / f_peer, f_session / f_peer);

  const auto rstream = rededide_stream();
  const auto rfile = (dir / "rededide.txt").string();
  std::ofstream(rfile, std::ios::binary).write(rstream.data(), static_cast<std::streamsize>(rstream.size()));
  const double r_codec = rededide_codec_rate(rstream);
  const double r_session = rededide_session_rate(rstream);
  const auto py = run_capture("/usr/bin/python3 " + source + "/bench/rededide_parse.py " + rfile + " 2>&1");
  const double r_peer = field(py, "MB/s");
  std::printf("ReDedide, %.1f MB stream\n", rstream.size() / 1e6);
  std::printf("  our codec              %8.2f MB/s\n", r_codec);
  std::printf("  our session over TCP   %8.2f MB/s\n", r_session);
  std::printf("  python3 line reader    %8.2f MB/s   %s", r_peer, py.c_str());
  if (r_peer > 0)
    std::printf("  ratio codec / python3 %.2f, session / python3 %.2f\n", r_codec / r_peer, r_session / r_peer);
  std::filesystem::remove_all(dir);
  return 0;
}
