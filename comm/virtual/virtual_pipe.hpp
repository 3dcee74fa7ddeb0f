#pragma once
// The in-memory pipe: two Comm ends inside the process, each reading what the
// other writes. Server mode connects a driver's own session to its simulated
// server through it.
//
// Each direction is a PipeBuffer bounded at 64 KiB: a writer that outruns its
// reader waits for room. Both ends share one connected flag, so the pair goes
// down at once for both when either end reads the end of the stream, fails a
// write or is closed. Closing or releasing an end wakes whatever the other
// end is waiting for. The pipe logs nothing.
//
// Async shape as every Comm (core/comm.hpp): awaitables on the caller's
// executor, terminal cancellation honoured. An abandoned read leaves the
// queue as it was unless it had already taken its bytes; an abandoned write
// may have queued part of its data. The two ends may be used from different
// threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/comm.hpp"
#include "core/stop_signal.hpp"

namespace korvidane::comm::virtual_ {

// One direction of the pipe.
struct PipeBuffer {
  static constexpr std::size_t kCapacity = 65'536;

  std::mutex mutex;
  std::deque<std::uint8_t> bytes;
  bool closed = false;
  core::WaitList readers;  // waiting for bytes
  core::WaitList writers;  // waiting for room
};

// One end: reads `incoming`, writes `outgoing`. Releasing the last handle on
// an end closes both buffers and wakes the other end.
class VirtualPipeEnd {
 public:
  VirtualPipeEnd(std::shared_ptr<PipeBuffer> incoming, std::shared_ptr<PipeBuffer> outgoing);
  ~VirtualPipeEnd();
  VirtualPipeEnd(const VirtualPipeEnd&) = delete;
  VirtualPipeEnd& operator=(const VirtualPipeEnd&) = delete;

  PipeBuffer& incoming() const { return *incoming_; }
  PipeBuffer& outgoing() const { return *outgoing_; }

 private:
  std::shared_ptr<PipeBuffer> incoming_;
  std::shared_ptr<PipeBuffer> outgoing_;
};

std::shared_ptr<VirtualPipeEnd> virtual_pipe_end_new(std::shared_ptr<PipeBuffer> incoming,
                                                     std::shared_ptr<PipeBuffer> outgoing);

class CommVirtual final : public core::Comm {
 public:
  CommVirtual(std::shared_ptr<VirtualPipeEnd> end, std::shared_ptr<std::atomic<bool>> connected);

  boost::asio::awaitable<std::expected<std::size_t, core::CommError>> read(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<std::expected<void, core::CommError>> write(std::span<const std::uint8_t> data) override;
  bool is_ok() const override;
  void close() override;

 private:
  std::shared_ptr<VirtualPipeEnd> end_;
  std::shared_ptr<std::atomic<bool>> connected_;
};

// A new pipe: two empty buffers crossed between two ends and one connected
// flag, set. The host gives the first end to the session, the second to the
// simulated server.
std::pair<std::unique_ptr<CommVirtual>, std::unique_ptr<CommVirtual>> make_virtual_pipe();

}  // namespace korvidane::comm::virtual_
