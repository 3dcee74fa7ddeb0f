#include "host/shell/client_loops.hpp"

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>

namespace korvidane::host {

ClientLoops::ClientLoops(std::size_t count) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    // The loop's reactor (an epoll and an eventfd) is made with its first
    // socket; make it now, so that accepting while the process is out of
    // file handles fails as an accept error instead of throwing.
    { boost::asio::ip::tcp::socket warm_up(loop->io); }
    loop->thread = std::thread([io = &loop->io] { io->run(); });
    loops_.push_back(std::move(loop));
  }
}

ClientLoops::~ClientLoops() { stop(); }

boost::asio::any_io_executor ClientLoops::next() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->io.get_executor();
}

std::vector<boost::asio::any_io_executor> ClientLoops::executors() const {
  std::vector<boost::asio::any_io_executor> out;
  out.reserve(loops_.size());
  for (const auto& loop : loops_) out.push_back(loop->io.get_executor());
  return out;
}

void ClientLoops::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_)
    if (loop->thread.joinable()) loop->thread.join();
}

void ClientLoops::shut_down() {
  stop();
  for (auto& loop : loops_) loop->io.shutdown();
}

}  // namespace korvidane::host
