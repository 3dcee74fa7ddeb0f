#pragma once
// What the simulated board makes of the bytes a client sends: the messages in
// them, taken in one pass over what arrived, so that the work per byte stays the
// same however much a client sends (a run of data bytes that no command owns, a
// sysex that never ends, command bytes cut short one after another).

#include <cstddef>
#include <functional>

#include "io/firmata/codec.hpp"

namespace korvidane::io::firmata {

// The longest sysex the board takes, start and end bytes included: a command
// byte and 63 data bytes, the message buffer of StandardFirmata. A longer one is
// dropped as it comes (the board has no use for it), so that no more than this
// waits for its end.
inline constexpr std::size_t kBoardSysexLimit = 66;

struct BoardTake {
  std::size_t dropped_bytes = 0;  // removed without being part of a message taken
  std::size_t carried_bytes = 0;  // of the messages taken
  std::size_t dropped_sysex = 0;  // sysexes dropped for their length
};
// Hands every complete message at the front of `buffer` to `take`, in order, and
// removes what it used with a single erase. Data bytes that follow no command,
// a command cut short by the next command, and a sysex longer than
// kBoardSysexLimit are passed over. What stays is the start of one unfinished
// message, shorter than kBoardSysexLimit.
BoardTake take_board_messages(Bytes& buffer, const std::function<void(const FirmataMessage&)>& take);

}  // namespace korvidane::io::firmata
