#pragma once
// The link both WebSocket transports hand out once the handshake is done: a byte
// stream carried in WebSocket messages. Each write is one Binary message; a read
// yields the bytes of the next Text or Binary message, keeping what does not fit the
// caller's buffer for the next reads.

#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/comm.hpp"
#include "core/message_log.hpp"

namespace korvidane::comm::ws {

// Names shared by the sources of the two transports and their link.
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using core::CommError;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// Message limit of the WebSocket layer; a peer that sends more causes a read error.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

/// The settings both roles share: one frame per message, the message limit, no
/// time-outs and no keep-alive pings of the WebSocket layer.
void configure(WsStream& ws);

/// The link over a stream whose handshake is done.
core::CommPtr make_comm_ws(WsStream ws, core::MessageLog log);

}  // namespace korvidane::comm::ws
