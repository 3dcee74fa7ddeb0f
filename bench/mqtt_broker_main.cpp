// Our simulated MQTT broker as a program of its own, for the comparison script:
//   mqtt_broker <port> [threads]
// Serves plain MQTT on 127.0.0.1:<port> until it is stopped. Each client is
// served on one of `threads` single-threaded event loops (default 4).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "io/mqtt/broker.hpp"

namespace asio = boost::asio;
using namespace korvidane;

// Accepts clients on the main thread and hands them to worker event loops, which all share one
// broker and its state. The loops and their work guards are made first, then the accept coroutine
// and the signal handler are queued, and nothing runs until the workers and accept_io start at the
// end. SIGINT or SIGTERM stops the loops, after which main joins the workers and returns.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mqtt_broker <port> [threads]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  // A count of 0, a negative one or text that is no number becomes 1, so the modulo below never
  // divides by zero.
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;

  auto state = std::make_shared<core::ServerState>();
  auto broker = std::make_shared<io::mqtt::MqttBroker>(core::SessionConfig{}, state);

  asio::io_context accept_io(1);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // Without a guard, run() would return at once on a loop that has no client yet, and its thread
  // would end.
  for (auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));

  asio::co_spawn(
      accept_io,
      [&]() -> asio::awaitable<void> {
        core::MessageLog log;
        auto listener = co_await comm::tcp::CommTcpServerConnector::bind("127.0.0.1", port, log);
        if (!listener) {
          std::fprintf(stderr, "cannot listen: %s\n", listener.error().display().c_str());
          std::exit(1);
        }
        std::printf("listening on %u\n", (*listener)->local_port());
        // Output to a pipe is buffered, so a script waiting for this line needs the flush.
        std::fflush(stdout);
        std::size_t next = 0;
        while (true) {
          auto client = co_await (*listener)->accept();
          if (!client) continue;
          // Takes the loops in turn: with four of them, the fifth client shares the first loop.
          auto& loop = *loops[next++ % loops.size()];
          asio::co_spawn(loop, broker->serve_client(std::move(*client), false), asio::detached);
        }
      },
      asio::detached);

  asio::signal_set stop(accept_io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) {
    for (auto& loop : loops) loop->stop();
    accept_io.stop();
  });
  std::vector<std::thread> workers;
  for (auto& loop : loops) workers.emplace_back([&loop] { loop->run(); });
  accept_io.run();
  for (auto& w : workers) w.join();
  return 0;
}
