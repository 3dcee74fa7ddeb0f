// ABx beside Modbus on loopback, measured in one run: a poll cycle of 20
// blocks of the ABx client over CSP against the simulated PLC, and the same
// cycle of the Modbus client (one request at a time, and with its default of
// 8 in flight) against the simulated Modbus server. Both servers run on their
// own thread; the figures are the median time per block over many cycles and
// the ratio ABx / Modbus (lower is better for ABx).
// Run: build/bench/abx_compare [cycles]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "io/abx/factory.hpp"
#include "io/modbus/factory.hpp"

namespace asio = boost::asio;
using namespace korvidane;

namespace {

constexpr int kBlocks = 20;

// 20 blocks: N7 words 100 elements apart, each block holding four words.
core::SessionConfig abx_config() {
  core::SessionConfig c;
  for (int b = 0; b < kBlocks; ++b)
    for (int w = 0; w < 4; ++w) {
      const std::string addr = "N7:" + std::to_string(b * 200 + w);
      c.variables.push_back({"n" + addr, "short", 16, true, "", {{"AbxAddress", addr}}});
    }
  c.settings = core::JsonValue{{"plcFamily", "Slc500"}};
  c.comm_type = core::ECommType::TcpClient;
  return c;
}

core::SessionConfig modbus_config(unsigned in_flight) {
  core::SessionConfig c;
  for (int b = 0; b < kBlocks; ++b)
    for (int w = 0; w < 4; ++w) {
      const std::string addr = std::to_string(b * 400 + w);
      c.variables.push_back({"r" + addr,
                             "short",
                             16,
                             true,
                             "",
                             {{"ModbusSlaveId", "1"}, {"ModbusArea", "HoldingRegister"}, {"ModbusAddress", addr}}});
    }
  c.settings = core::JsonValue{{"concurrentRequests", in_flight}};
  c.comm_type = core::ECommType::TcpClient;
  return c;
}

struct Result {
  double median_us_per_block = 0;
  std::size_t blocks = 0;
  bool all_good = true;
};

// Serves every client of `handler` on a thread of its own and measures `cycles`
// poll cycles of the driver's session against it.
Result measure(const core::IoFactory& factory, core::SessionConfig cfg, int cycles) {
  asio::io_context server_io;
  auto state = std::make_shared<core::ServerState>();
  core::SessionConfig server_cfg = cfg;
  server_cfg.comm_type = core::ECommType::TcpServer;
  auto handler = factory.build_server(server_cfg, state);
  if (!handler) {
    std::fprintf(stderr, "server: %s\n", handler.error().display().c_str());
    std::exit(1);
  }
  core::MessageLog log;
  auto listener =
      asio::co_spawn(server_io, comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, log), asio::use_future);
  server_io.run();
  server_io.restart();
  auto bound = listener.get();
  if (!bound) {
    std::fprintf(stderr, "bind: %s\n", bound.error().display().c_str());
    std::exit(1);
  }
  std::shared_ptr<comm::tcp::CommTcpServerConnector> acceptor = std::move(*bound);
  const std::uint16_t port = acceptor->local_port();
  asio::co_spawn(
      server_io,
      [acceptor, h = *handler]() -> asio::awaitable<void> {
        for (;;) {
          auto link = co_await acceptor->accept();
          if (!link) co_return;
          asio::co_spawn(co_await asio::this_coro::executor, h->serve_client(std::move(*link), false), asio::detached);
        }
      },
      asio::detached);
  auto work = asio::make_work_guard(server_io);
  std::thread server_thread([&] { server_io.run(); });

  asio::io_context io;
  Result result;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, log);
        auto link = co_await connector.open();
        if (!link) co_return;
        auto session = co_await factory.build_session(std::move(*link), cfg);
        if (!session) {
          std::fprintf(stderr, "session: %s\n", session.error().display().c_str());
          co_return;
        }
        result.blocks = (*session)->poll_blocks().size();
        std::vector<double> per_block;
        for (int i = 0; i < cycles; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          auto values = co_await (*session)->poll();
          const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
          for (const auto& v : values) result.all_good = result.all_good && v.ok;
          per_block.push_back(us / static_cast<double>(std::max<std::size_t>(result.blocks, 1)));
        }
        std::sort(per_block.begin(), per_block.end());
        result.median_us_per_block = per_block[per_block.size() / 2];
      },
      asio::use_future);
  io.run();
  fut.get();
  work.reset();
  server_io.stop();
  server_thread.join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  io::abx::SystemAbxFactory abx;
  io::modbus::SystemModbusFactory modbus;
  Result a = measure(abx, abx_config(), cycles);
  Result m1 = measure(modbus, modbus_config(1), cycles);
  Result m8 = measure(modbus, modbus_config(8), cycles);
  std::printf("poll cycle of %d blocks on loopback, median of %d cycles\n", kBlocks, cycles);
  std::printf("  ABx over CSP, one request at a time : %7.1f us/block (%zu blocks%s)\n", a.median_us_per_block,
              a.blocks, a.all_good ? "" : ", BAD VALUES");
  std::printf("  Modbus TCP, one request at a time   : %7.1f us/block (%zu blocks%s)\n", m1.median_us_per_block,
              m1.blocks, m1.all_good ? "" : ", BAD VALUES");
  std::printf("  Modbus TCP, 8 requests in flight    : %7.1f us/block (%zu blocks%s)\n", m8.median_us_per_block,
              m8.blocks, m8.all_good ? "" : ", BAD VALUES");
  std::printf("  ratio ABx / Modbus (1 in flight)    : %.2f\n", a.median_us_per_block / m1.median_us_per_block);
  std::printf("  ratio ABx / Modbus (8 in flight)    : %.2f\n", a.median_us_per_block / m8.median_us_per_block);
  return a.all_good && m1.all_good && m8.all_good ? 0 : 1;
}
