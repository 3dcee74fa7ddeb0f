#include "comm/virtual/virtual_pipe.hpp"

#include <algorithm>

namespace korvidane::comm::virtual_ {

namespace {

void wake_everyone(PipeBuffer& buffer) {
  // Taking the lock once orders the wake-up after any waiter that is
  // registering right now.
  { std::lock_guard lock(buffer.mutex); }
  buffer.readers.wake_all();
  buffer.writers.wake_all();
}

void close_buffer(PipeBuffer& buffer) {
  {
    std::lock_guard lock(buffer.mutex);
    buffer.closed = true;
  }
  buffer.readers.wake_all();
  buffer.writers.wake_all();
}

// Clears the shared flag and wakes both ends' waiters, so that a read or
// write pending on either end sees the pair is down.
void mark_down(VirtualPipeEnd& end, std::atomic<bool>& connected) {
  connected.store(false);
  wake_everyone(end.incoming());
  wake_everyone(end.outgoing());
}

core::CommError broken_pipe() { return core::CommError::io("broken pipe").with_kind(core::ErrorKind::Closed); }

}  // namespace

VirtualPipeEnd::VirtualPipeEnd(std::shared_ptr<PipeBuffer> incoming, std::shared_ptr<PipeBuffer> outgoing)
    : incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}

VirtualPipeEnd::~VirtualPipeEnd() {
  close_buffer(*outgoing_);
  close_buffer(*incoming_);
}

std::shared_ptr<VirtualPipeEnd> virtual_pipe_end_new(std::shared_ptr<PipeBuffer> incoming,
                                                     std::shared_ptr<PipeBuffer> outgoing) {
  return std::make_shared<VirtualPipeEnd>(std::move(incoming), std::move(outgoing));
}

CommVirtual::CommVirtual(std::shared_ptr<VirtualPipeEnd> end, std::shared_ptr<std::atomic<bool>> connected)
    : end_(std::move(end)), connected_(std::move(connected)) {}

boost::asio::awaitable<std::expected<std::size_t, core::CommError>> CommVirtual::read(std::span<std::uint8_t> buffer) {
  auto end = end_;
  auto connected = connected_;
  if (!connected->load()) co_return 0;
  // Nothing asked for: 0 here is no end of stream, so the flag stays.
  if (buffer.empty()) co_return 0;
  PipeBuffer& in = end->incoming();
  for (;;) {
    std::unique_lock lock(in.mutex);
    if (!connected->load()) co_return 0;
    if (!in.bytes.empty()) {
      const std::size_t n = std::min(in.bytes.size(), buffer.size());
      std::copy_n(in.bytes.begin(), n, buffer.begin());
      in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      lock.unlock();
      in.writers.wake_all();
      co_return n;
    }
    if (in.closed) {
      lock.unlock();
      mark_down(*end, *connected);
      co_return 0;
    }
    co_await in.readers.wait(lock);
  }
}

boost::asio::awaitable<std::expected<void, core::CommError>> CommVirtual::write(std::span<const std::uint8_t> data) {
  auto end = end_;
  auto connected = connected_;
  if (!connected->load()) co_return std::expected<void, core::CommError>{};
  PipeBuffer& out = end->outgoing();
  std::size_t done = 0;
  while (done < data.size()) {
    std::unique_lock lock(out.mutex);
    if (out.closed) {
      lock.unlock();
      mark_down(*end, *connected);
      co_return std::unexpected(broken_pipe());
    }
    // The pair went down while this write waited for room: the rest of the
    // data will never arrive, which is a failure, not a success.
    if (!connected->load()) co_return std::unexpected(broken_pipe());
    const std::size_t room = PipeBuffer::kCapacity - std::min(out.bytes.size(), PipeBuffer::kCapacity);
    if (room == 0) {
      co_await out.writers.wait(lock);
      continue;
    }
    const std::size_t n = std::min(room, data.size() - done);
    out.bytes.insert(out.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                     data.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    lock.unlock();
    out.readers.wake_all();
  }
  co_return std::expected<void, core::CommError>{};
}

bool CommVirtual::is_ok() const { return connected_->load(); }

void CommVirtual::close() { mark_down(*end_, *connected_); }

std::pair<std::unique_ptr<CommVirtual>, std::unique_ptr<CommVirtual>> make_virtual_pipe() {
  auto first = std::make_shared<PipeBuffer>();
  auto second = std::make_shared<PipeBuffer>();
  auto connected = std::make_shared<std::atomic<bool>>(true);
  return {std::make_unique<CommVirtual>(virtual_pipe_end_new(first, second), connected),
          std::make_unique<CommVirtual>(virtual_pipe_end_new(second, first), connected)};
}

}  // namespace korvidane::comm::virtual_
