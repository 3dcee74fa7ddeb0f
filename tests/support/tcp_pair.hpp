/*
 * Binds a listener to a port the system picks, connects a client to it and accepts that
 * connection, handing back both ends together.
 */
#pragma once
// Two connected TCP links on loopback, made with the project's own TCP
// transports (link korvidane_comm_tcp).

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "core/comm.hpp"
#include "core/message_log.hpp"

namespace korvidane::testing {

struct LinkPair {
  core::CommPtr client;
  core::CommPtr server;
};

// A step that fails is recorded as a test failure and yields a default LinkPair, so a caller has
// to check the ends before using them.
inline boost::asio::awaitable<LinkPair> tcp_pair(core::MessageLog log = {}) {
  auto listener = co_await comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, log);
  EXPECT_TRUE(listener.has_value());
  if (!listener) co_return LinkPair{};
  comm::tcp::CommTcpClientConnector connector("127.0.0.1", (*listener)->local_port(), log);
  auto client = co_await connector.open();
  EXPECT_TRUE(client.has_value());
  auto server = co_await (*listener)->accept();
  EXPECT_TRUE(server.has_value());
  if (!client || !server) co_return LinkPair{};
  co_return LinkPair{std::move(*client), std::move(*server)};
}

}  // namespace korvidane::testing
