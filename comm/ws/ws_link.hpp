#pragma once
// The link both WebSocket transports hand out once the handshake is done: a byte
// stream carried in WebSocket messages. Each write is one Binary message; a read
// yields the bytes of the next Text or Binary message, keeping what does not fit the
// caller's buffer for the next reads.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/comm.hpp"
#include "comm/ws/ws_limits.hpp"
#include "core/message_log.hpp"

namespace korvidane::comm::ws {

// Names shared by the sources of the two transports and their link.
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using core::CommError;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

/// The settings both roles share: one frame per message, the message limit (a peer
/// whose message would pass it is closed as soon as a frame header says so, before
/// the message is assembled; continuation frames count towards it), the handshake
/// limit for the opening and the closing exchange, no idle time-out and no keep-alive
/// pings of the WebSocket layer.
void configure(WsStream& ws, std::size_t max_message = kMaxMessageBytes);

/// The link over a stream whose handshake is done. With a `budget`, the bytes of a
/// message still arriving are taken from it as they come and given back once the
/// message is whole; past the budget the links holding the largest messages fail,
/// this one or others, with a line naming the client's `peer` in `log`.
core::CommPtr make_comm_ws(WsStream ws, core::MessageLog log, std::shared_ptr<MessageBudget> budget = nullptr,
                           std::string peer = {});

}  // namespace korvidane::comm::ws
