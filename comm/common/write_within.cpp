/*
 * Races one write on a link against a timer and reports which came first. Both overloads only
 * choose the write to start; the race does the rest.
 */
#include "comm/common/write_within.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvidane::comm {

namespace asio = boost::asio;

namespace {

asio::awaitable<Sent> race(core::Comm& link, asio::awaitable<std::expected<void, core::CommError>> write,
                           std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever ends first cancels the other. Index 1 is the timer, so the write had not finished
  // within the limit.
  auto raced = co_await (std::move(write) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return Sent::Stalled;
  // The link is asked as well, since a write on a link already down may return success without
  // sending anything, as StreamComm's does.
  co_return std::get<0>(raced) && link.is_ok() ? Sent::Done : Sent::Failed;
}

}  // namespace

asio::awaitable<Sent> write_within(core::Comm& link, std::span<const std::uint8_t> data,
                                   std::chrono::milliseconds limit) {
  return race(link, link.write(data), limit);
}

asio::awaitable<Sent> write_within(core::Comm& link, std::span<const std::span<const std::uint8_t>> pieces,
                                   std::chrono::milliseconds limit) {
  return race(link, link.write_gather(pieces), limit);
}

}  // namespace korvidane::comm
