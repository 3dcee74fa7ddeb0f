/*
 * Reads a byte link into a caller's buffer, with a deadline and an outside wake-up. The link read
 * runs as its own coroutine into a shared Slot, which holds its chunk, its result and a one-place
 * event channel. read() starts that coroutine, waits on the channel or a timer, and on a wake or
 * timeout cancels it and waits for it to end, so bytes that came in meanwhile still reach the
 * buffer.
 */
#include "io/mqtt/link_reader.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvidane::io::mqtt {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Owned jointly by the reader and the running coroutine, so the chunk being filled outlives a
// destroyed LinkReader.
struct LinkReader::Slot {
    explicit Slot(asio::any_io_executor ex) : executor(ex), events(ex, 1) {}

    asio::any_io_executor executor;
    Events events;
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

void LinkReader::wake() { slot_->events.try_send(boost::system::error_code{}); }

asio::awaitable<void> LinkReader::settle() {
    // Cancelling is only a request: the loop waits for the completion handler to store a result,
    // after which chunk is no longer written.
    slot_->cancel.emit(asio::cancellation_type::terminal);
    while (!slot_->result) co_await slot_->events.async_receive(asio::use_awaitable);
}

asio::awaitable<std::expected<LinkReader::Got, core::CommError>> LinkReader::read(
    std::vector<std::uint8_t>& buffer, std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::function<bool()>& woken) {
    auto slot = slot_;
    // A running read or a result left by an abandoned call is used first, so two reads never fill
    // chunk at once.
    if (!slot->pending && !slot->result) {
        slot->pending = true;
        asio::co_spawn(
            slot->executor,
            [slot, comm = comm_]() -> asio::awaitable<std::expected<std::size_t, core::CommError>> {
                co_return co_await comm->read(slot->chunk);
            },
            asio::bind_cancellation_slot(
                slot->cancel.slot(),
                [slot](std::exception_ptr error, std::expected<std::size_t, core::CommError> got) {
                    if (error) got = std::unexpected(core::CommError::other("operation cancelled"));
                    slot->result = std::move(got);
                    slot->pending = false;
                    slot->events.try_send(boost::system::error_code{});
                }));
    }
    std::optional<Got> early;
    asio::steady_timer timer(slot->executor, deadline.value_or(std::chrono::steady_clock::time_point::max()));
    while (!slot->result) {
        if (woken && woken()) {
            early = Got::Woken;
            co_await settle();
            break;
        }
        // A lost signal costs nothing: the state is looked at again after every wait.
        auto raced = co_await (slot->events.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (raced.index() == 1) {
            early = Got::Timeout;
            co_await settle();
            break;
        }
    }
    // Bytes win over a wake or timeout: if 10 arrive while the read is being cancelled, the caller
    // gets Data.
    auto got = std::move(*slot->result);
    slot->result.reset();
    if (got && *got > 0) {
        buffer.insert(buffer.end(), slot->chunk.begin(), slot->chunk.begin() + static_cast<long>(*got));
        co_return Got::Data;
    }
    if (early) {
        // After a cancel, zero bytes mean Closed only when the link is no longer ok; otherwise the
        // wake or timeout is reported.
        if (!comm_->is_ok() && got && *got == 0) co_return Got::Closed;
        co_return *early;
    }
    if (!got) co_return std::unexpected(got.error());
    co_return Got::Closed;
}

}  // namespace korvidane::io::mqtt
