#pragma once
// A server's write to one client, bounded in time: a client that stops reading
// fills its socket's buffers, and then a plain write would wait for it for good,
// holding whatever was queued for it.

#include <chrono>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"

namespace korvidane::comm {

// How long one write to a client of a simulated server may take before the
// client counts as one that has stopped reading.
inline constexpr std::chrono::milliseconds kSendLimit{10'000};

enum class Sent { Done, Failed, Stalled };

// Writes `data` to `link`: Done, Failed when the link failed or is down, Stalled
// when the write did not end within `limit` (it is abandoned; drop the client).
boost::asio::awaitable<Sent> write_within(core::Comm& link, std::span<const std::uint8_t> data,
                                          std::chrono::milliseconds limit = kSendLimit);
// The same for bytes in pieces, written as one write (Comm::write_gather).
boost::asio::awaitable<Sent> write_within(core::Comm& link, std::span<const std::span<const std::uint8_t>> pieces,
                                          std::chrono::milliseconds limit = kSendLimit);

}  // namespace korvidane::comm
