#pragma once
// Test support: a connected pair of TCP links on loopback, and a runner for
// coroutines with a time bound.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "core/comm.hpp"
#include "core/message_log.hpp"

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT(cond)                          \
    do {                                         \
        if (!(cond)) {                           \
            ADD_FAILURE() << "failed: " #cond;   \
            co_return;                           \
        }                                        \
    } while (0)

namespace korvidane::io::opcua::test {

// Runs `f` (a coroutine factory) on a fresh io_context until it finishes, at
// most `limit`; a test that hangs fails instead of blocking ctest.
template <class F>
void run(F&& f, std::chrono::seconds limit = std::chrono::seconds(30)) {
    boost::asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::forward<F>(f)(), [&](std::exception_ptr e) {
        done = true;
        error = e;
    });
    io.run_for(limit);
    ASSERT_TRUE(done) << "timed out";
    if (error) std::rethrow_exception(error);
}

struct LinkPair {
    core::CommPtr client;
    core::CommPtr server;
};

inline boost::asio::awaitable<LinkPair> tcp_pair() {
    core::MessageLog log;
    auto listener = co_await comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, log);
    EXPECT_TRUE(listener.has_value());
    comm::tcp::CommTcpClientConnector connector("127.0.0.1", (*listener)->local_port(), log);
    auto client = co_await connector.open();
    EXPECT_TRUE(client.has_value());
    auto server = co_await (*listener)->accept();
    EXPECT_TRUE(server.has_value());
    co_return LinkPair{std::move(*client), std::move(*server)};
}

}  // namespace korvidane::io::opcua::test
