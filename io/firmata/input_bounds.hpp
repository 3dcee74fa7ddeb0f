#pragma once
// What the session and the simulated board share to bound what one peer costs
// them: when to say that sysexes were dropped, and the pace at which bytes that
// belong to no message are read.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvidane::io::firmata {

// Bytes that belong to no message, beyond the bytes of messages that came with
// them, are taken from one link at no more than this rate: a peer that sends
// nothing else is read at this pace rather than as fast as it can send, while
// stray bytes among reports cost the reports nothing. A board on a serial link
// sends about 11,500 bytes a second.
inline constexpr std::size_t kDroppedBytesPerSecond = 1'000'000;

// The pause a reader owes for the bytes it dropped, paid in pauses of at least
// a millisecond before its next read.
class DropPace {
 public:
  // Counts one read's window: `dropped` bytes that made no message and `carried`
  // bytes of the messages taken from it. Only the dropped bytes beyond the
  // carried ones are owed, so a valid stream with some noise keeps its pace and
  // noise alone is paced. The pause to take before the next read (zero while
  // less than a millisecond is owed).
  std::chrono::microseconds add(std::size_t dropped, std::size_t carried);

 private:
  std::chrono::microseconds owed_{0};
};

// When to tell of sysexes dropped for their length: at the first, then at most
// once every 10 s for those dropped since, so that a peer that sends nothing else
// cannot fill the log with lines.
class DropNotice {
 public:
  // Counts `dropped` more; how many a line should tell of now (0: no line).
  std::uint64_t add(std::uint64_t dropped, std::chrono::steady_clock::time_point now);

 private:
  std::uint64_t untold_ = 0;
  bool told_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace korvidane::io::firmata
