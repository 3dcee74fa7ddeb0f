/*
 * Turns counts of dropped input into pauses for a reader and into occasional log counts.
 */
#include "io/firmata/input_bounds.hpp"

#include <utility>

namespace korvidane::io::firmata {

std::chrono::microseconds DropPace::add(std::size_t dropped, std::size_t carried) {
  if (dropped <= carried) return std::chrono::microseconds(0);
  // Multiplying first keeps fractions of a second: 600 dropped and 100 carried owe 500 µs, held
  // back until a second such read makes a full millisecond.
  owed_ += std::chrono::microseconds(static_cast<std::int64_t>(dropped - carried) * 1'000'000 /
                                     static_cast<std::int64_t>(kDroppedBytesPerSecond));
  if (owed_ < std::chrono::milliseconds(1)) return std::chrono::microseconds(0);
  return std::exchange(owed_, std::chrono::microseconds(0));
}

std::uint64_t DropNotice::add(std::uint64_t dropped, std::chrono::steady_clock::time_point now) {
  untold_ += dropped;
  if (untold_ == 0 || (told_ && now - last_ < std::chrono::seconds(10))) return 0;
  told_ = true;
  last_ = now;
  return std::exchange(untold_, 0);
}

}  // namespace korvidane::io::firmata
