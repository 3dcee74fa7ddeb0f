#include "io/firmata/board_input.hpp"

#include <algorithm>

namespace korvidane::io::firmata {

BoardTake take_board_messages(Bytes& buffer, const std::function<void(const FirmataMessage&)>& take) {
  const std::span<const std::uint8_t> all(buffer);
  std::size_t at = 0;
  std::size_t used = 0;
  BoardTake out;
  for (;;) {
    at = next_command(all, at);
    if (at == all.size()) break;
    std::span<const std::uint8_t> message = all.subspan(at);
    if (all[at] == kStartSysex) {
      // Its end is looked for within the limit only, so an endless sysex costs
      // each byte one look.
      const auto window = message.first(std::min(message.size(), kBoardSysexLimit));
      const auto end = std::find(window.begin(), window.end(), kEndSysex);
      if (end == window.end()) {
        if (window.size() < kBoardSysexLimit) break;
        ++at;  // too long: its start goes, its data bytes follow as orphans
        ++out.dropped_sysex;
        continue;
      }
      message = window.first(static_cast<std::size_t>(end - window.begin()) + 1);
    }
    auto parsed = try_parse(message);
    if (std::holds_alternative<NeedMore>(parsed)) break;
    if (std::holds_alternative<FirmataError>(parsed)) {
      ++at;
      continue;
    }
    auto& done = std::get<Parsed>(parsed);
    at += done.consumed;
    used += done.consumed;
    take(done.message);
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
  out.dropped_bytes = at - used;
  out.carried_bytes = used;
  return out;
}

}  // namespace korvidane::io::firmata
