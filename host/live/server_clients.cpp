#include "host/live/server_clients.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/descriptor_room.hpp"
#include "host/live/connection_task.hpp"

namespace korvidane::host {

namespace asio = boost::asio;

namespace {

// How long a handler may take to end by itself once its client's link is closed
// before it is cancelled: a closed TCP link ends its read at once, a WebSocket
// link's read in progress only ends when cancelled.
constexpr std::chrono::seconds kCloseGrace{1};

class WatchedComm final : public core::Comm {
 public:
  WatchedComm(std::shared_ptr<core::Comm> link, std::shared_ptr<ServerClient> client)
      : link_(std::move(link)), client_(std::move(client)) {}

  // The link's own awaitables are handed on as they are: no frame of our own per
  // read or write.
  asio::awaitable<std::expected<std::size_t, core::CommError>> read(std::span<std::uint8_t> buffer) override {
    return link_->read(buffer);
  }
  asio::awaitable<std::expected<void, core::CommError>> write(std::span<const std::uint8_t> data) override {
    return link_->write(data);
  }
  asio::awaitable<std::expected<void, core::CommError>> write_gather(
      std::span<const std::span<const std::uint8_t>> pieces) override {
    return link_->write_gather(pieces);
  }
  bool is_ok() const override { return link_->is_ok(); }
  bool at_message_end() const override { return link_->at_message_end(); }
  bool is_async() const override { return link_->is_async(); }
  void acknowledge_now() override { link_->acknowledge_now(); }
  void note_request() override { client_->note_request(); }
  void close() override { link_->close(); }
  asio::awaitable<std::expected<void, core::CommError>> handshake() override { return link_->handshake(); }

 private:
  std::shared_ptr<core::Comm> link_;
  std::shared_ptr<ServerClient> client_;
};

// Ends when the client is to be closed (after closing its link and the grace),
// or by cancellation once the handler has ended by itself.
asio::awaitable<void> watch_client(std::shared_ptr<core::Comm> link, std::shared_ptr<ServerClient> client,
                                   bool expects_requests, core::MessageLog log) {
  std::string why;
  if (expects_requests) {
    const bool evicted = co_await wait_or_stop(kFirstRequestLimit, client->evicted());
    if (!evicted && !client->requested())
      why = fmt::format("it sent no complete request within {} s of connecting", kFirstRequestLimit.count());
  }
  if (why.empty()) {
    if (!co_await client->evicted().wait_or_cancel()) co_return;
    why = client->eviction_reason();
  }
  log.add_info(fmt::format("Client closed: {}", why));
  link->close();
  asio::steady_timer grace(co_await asio::this_coro::executor, kCloseGrace);
  co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Closes the link once the client is evicted; ends by cancellation otherwise.
asio::awaitable<void> close_when_evicted(std::shared_ptr<core::Comm> link, std::shared_ptr<ServerClient> client,
                                         core::MessageLog log) {
  // (co_await kept out of the condition: g++ 12 miscompiles that shape.)
  const core::StopSignal evicted = client->evicted();
  const bool fired = co_await evicted.wait_or_cancel();
  if (!fired) co_return;
  log.add_info(fmt::format("Client closed: {}", client->eviction_reason()));
  link->close();
}

}  // namespace

ServerClient::ServerClient() : connected_at_(core::steady_ticks()), last_request_(connected_at_) {}

void ServerClient::note_request() noexcept {
  last_request_.store(core::steady_ticks(), std::memory_order_relaxed);
  requested_.store(true, std::memory_order_relaxed);
}

void ServerClient::evict(std::string why) {
  {
    std::lock_guard lock(reason_mutex_);
    if (reason_.empty()) reason_ = std::move(why);
  }
  evicted_.fire();
}

std::string ServerClient::eviction_reason() const {
  std::lock_guard lock(reason_mutex_);
  return reason_;
}

void ServerClient::mark_released() { released_.fire(); }

void ServerClients::add(std::shared_ptr<ServerClient> client) {
  std::lock_guard lock(mutex_);
  held_.push_back(std::move(client));
}

void ServerClients::remove(const ServerClient* client) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& c) { return c.get() == client; });
  if (it == held_.end()) return;
  *it = std::move(held_.back());
  held_.pop_back();
}

std::size_t ServerClients::limit() const { return core::clients_within_descriptors(own_limit_); }

bool ServerClients::full() const {
  const std::size_t now_limit = limit();
  std::lock_guard lock(mutex_);
  return held_.size() >= now_limit;
}

std::shared_ptr<ServerClient> ServerClients::make_room(const std::string& why) {
  std::shared_ptr<ServerClient> victim;
  {
    std::lock_guard lock(mutex_);
    if (held_.empty()) return nullptr;
    // Those that have sent no request first, by the time of their connection;
    // then the others by the time of their last request. Read once per client:
    // a request noted meanwhile must not reorder the comparison.
    auto first = held_.end();
    std::pair<bool, std::int64_t> first_rank;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      const bool requested = (*it)->requested();
      const std::pair rank{requested, requested ? (*it)->last_request() : (*it)->connected_at()};
      if (first == held_.end() || rank < first_rank) {
        first = it;
        first_rank = rank;
      }
    }
    victim = std::move(*first);
    *first = std::move(held_.back());
    held_.pop_back();
  }
  victim->evict(why);
  return victim;
}

core::CommPtr watch_link(std::shared_ptr<core::Comm> link, std::shared_ptr<ServerClient> client) {
  return std::make_unique<WatchedComm>(std::move(link), std::move(client));
}

asio::awaitable<std::expected<void, core::CommError>> handshake_watched(std::shared_ptr<core::Comm> link,
                                                                        std::shared_ptr<ServerClient> client,
                                                                        core::MessageLog log) {
  const auto ex = co_await asio::this_coro::executor;
  auto [order, shake_error, shaken, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, link->handshake(), asio::deferred),
          asio::co_spawn(ex, close_when_evicted(link, client, std::move(log)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_error;
  if (order[0] == 0) {
    if (shake_error) std::rethrow_exception(shake_error);
    co_return shaken;
  }
  co_return std::unexpected(core::CommError::connection_failed("closed during its handshake"));
}

asio::awaitable<void> serve_watched(core::ServerHandlerPtr handler, std::shared_ptr<core::Comm> link,
                                    std::shared_ptr<ServerClient> client, core::MessageLog log) {
  const auto ex = co_await asio::this_coro::executor;
  const bool expects_requests = handler->expects_requests();
  auto [order, served_error, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, handler->serve_client(watch_link(link, client), false), asio::deferred),
          asio::co_spawn(ex, watch_client(link, client, expects_requests, std::move(log)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_error;
  // A handler that failed by itself fails its task as it would unwatched.
  if (order[0] == 0 && served_error) std::rethrow_exception(served_error);
}

}  // namespace korvidane::host
