#include "comm/common/link_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/long_task.hpp"

namespace korvidane::comm {

namespace asio = boost::asio;

struct LinkReader::Slot {
  explicit Slot(asio::any_io_executor ex) : executor(ex), notifier(ex) {}

  // Everything here is touched on `executor` only; other threads reach it by posting.
  asio::any_io_executor executor;
  asio::steady_timer notifier;  // a wait on it ends at the deadline or when cancelled by news
  asio::cancellation_signal cancel;
  std::array<std::uint8_t, 4096> chunk{};
  bool pending = false;
  std::optional<std::expected<std::size_t, core::CommError>> result;
};

LinkReader::LinkReader(std::shared_ptr<core::Comm> comm, asio::any_io_executor executor)
    : comm_(std::move(comm)), slot_(std::make_shared<Slot>(executor)) {}

LinkReader::~LinkReader() {
  // The read keeps the link alive until it ends; end it now.
  if (slot_->pending) slot_->cancel.emit(asio::cancellation_type::terminal);
}

void LinkReader::wake() {
  asio::post(slot_->executor, [slot = slot_] { slot->notifier.cancel(); });
}

asio::awaitable<void> LinkReader::settle() {
  slot_->cancel.emit(asio::cancellation_type::terminal);
  while (!slot_->result) {
    slot_->notifier.expires_at(std::chrono::steady_clock::time_point::max());
    co_await slot_->notifier.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

namespace {

core::CommError read_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return core::CommError::cancelled("operation cancelled");
  } catch (...) {
  }
  return core::CommError::other(core::exception_line("link read", error));
}

}  // namespace

asio::awaitable<std::expected<LinkReader::Got, core::CommError>> LinkReader::read(
    std::vector<std::uint8_t>& buffer, std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::function<bool()>& woken) {
  auto slot = slot_;
  if (!slot->pending && !slot->result) {
    slot->pending = true;
    asio::co_spawn(
        slot->executor,
        [slot, comm = comm_]() -> asio::awaitable<std::expected<std::size_t, core::CommError>> {
          co_return co_await comm->read(slot->chunk);
        },
        asio::bind_cancellation_slot(slot->cancel.slot(),
                                     [slot](std::exception_ptr error, std::expected<std::size_t, core::CommError> got) {
                                       // A read stopped by its cancellation ends with operation_aborted;
                                       // anything else it threw is reported as what it was.
                                       if (error) got = std::unexpected(read_failure(error));
                                       slot->result = std::move(got);
                                       slot->pending = false;
                                       slot->notifier.cancel();
                                     }));
  }
  // Every condition is looked at again after each wait, on this executor, so news
  // that comes while nothing waits is not missed.
  std::optional<Got> early;
  const auto until = deadline.value_or(std::chrono::steady_clock::time_point::max());
  while (!slot->result) {
    if (woken && woken()) {
      early = Got::Woken;
      co_await settle();
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      early = Got::Timeout;
      co_await settle();
      break;
    }
    slot->notifier.expires_at(until);
    co_await slot->notifier.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto got = std::move(*slot->result);
  slot->result.reset();
  if (got && *got > 0) {
    buffer.insert(buffer.end(), slot->chunk.begin(), slot->chunk.begin() + static_cast<long>(*got));
    co_return Got::Data;
  }
  if (early) {
    if (!comm_->is_ok() && got && *got == 0) co_return Got::Closed;
    co_return *early;
  }
  if (!got) co_return std::unexpected(got.error());
  co_return Got::Closed;
}

}  // namespace korvidane::comm
