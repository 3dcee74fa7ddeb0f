#pragma once
// CommTcp: the Comm of one connected TCP socket, for the client and for every client
// accepted by the server.

#include <boost/asio/ip/tcp.hpp>

#include "comm/common/stream_comm.hpp"
#include "core/comm.hpp"
#include "core/message_log.hpp"

namespace korvidane::comm::tcp {

using CommTcp = StreamComm<boost::asio::ip::tcp::socket>;

inline core::CommPtr make_comm_tcp(boost::asio::ip::tcp::socket socket, core::MessageLog log,
                                   CommTcp::Role role = CommTcp::Role::Client) {
  return std::make_unique<CommTcp>(std::move(socket), std::move(log), std::string{}, role);
}

}  // namespace korvidane::comm::tcp
