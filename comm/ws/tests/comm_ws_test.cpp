/*
 * Checks the WebSocket transports from URL parsing and settings up to handshake, framing, closing
 * and the limits on buffered data, with both ends of a loopback connection in one process. Where a
 * raw socket plays the client, it shares the test's thread with the server: its blocking calls do
 * not run the io_context, so what it waits to read must already have been sent, by run() or by
 * pumping. An operation that needs the other end to act first is spawned detached, and its outcome
 * lands in an optional that stays empty until then. A server link is taken with accept() and
 * upgraded by its own handshake(), in that order. Where a hand-written server answers the client
 * transport, it runs in a thread.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "comm/ws/comm_ws.hpp"
#include "comm/ws/ws_url.hpp"
#include "core/wire.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"

namespace korvidane::comm::ws {
namespace {

namespace asio = boost::asio;
using core::CommError;
using core::JsonValue;
using core::MessageLog;
using testing::run;

// Views the string without copying it, so the string has to outlive the use: a temporary will do
// for a write finished in the same expression, while spans kept in an array need named strings.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(WsUrl, PartsOfTheHandshakeRequest) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* target;
  };
  // The rows cover a default port of 80 that is left out of the Host header, a scheme in capitals,
  // and a fragment and user name that are dropped. An IPv6 address loses its brackets for
  // connecting but keeps them in the header, and a query without a path gets "/" put before it.
  const Case ok[] = {
      {"ws://127.0.0.1", "127.0.0.1", 80, "127.0.0.1", "/"},
      {"ws://127.0.0.1:502", "127.0.0.1", 502, "127.0.0.1:502", "/"},
      {"WS://plc.local:8080/a/b?q=1#frag", "plc.local", 8080, "plc.local:8080", "/a/b?q=1"},
      {"ws://user@[::1]:9/x", "::1", 9, "[::1]:9", "/x"},
      {"ws://h?x", "h", 80, "h", "/?x"},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.text);
    auto url = parse_ws_url(c.text);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->host_header, c.host_header);
    EXPECT_EQ(url->target, c.target);
  }
  // A recognised but unsupported scheme, a missing host, a port above 65535 and text that does not
  // parse each have their own wording. An address without a scheme counts as invalid, not as an
  // unsupported scheme.
  const std::pair<const char*, const char*> bad[] = {
      {"wss://127.0.0.1", "URL error: TLS support not compiled in"},
      {"http://127.0.0.1", "URL error: URL scheme not supported"},
      {"ws://", "URL error: No host name in the URL"},
      {"ws://:80/x", "URL error: No host name in the URL"},
      {"127.0.0.1:502", "URL error: invalid URL"},
      {"ws://bad host", "URL error: invalid URL"},
      {"ws://h:99999", "URL error: invalid port number"},
      {"", "URL error: invalid URL"},
  };
  for (const auto& [text, error] : bad) {
    auto url = parse_ws_url(text);
    ASSERT_FALSE(url.has_value()) << text;
    EXPECT_EQ(url.error(), error) << text;
  }
}

TEST(WsFactories, DefaultsAndConnectorRules) {
  EXPECT_EQ(CommWsClientFactory{}.default_settings("Siemens S7"), (JsonValue{{"endpoint", "ws://127.0.0.1:502"}}));
  EXPECT_EQ(CommWsClientFactory{}.comm_type(), core::ECommType::WebSocket);
  EXPECT_EQ(CommWsClientFactory{}.view_id(), "comm.ws.client");
  EXPECT_EQ(CommWsServerFactory{}.default_settings("Siemens S7"), (JsonValue{{"hostname", "0.0.0.0"}, {"port", 502u}}));
  EXPECT_EQ(CommWsServerFactory{}.comm_type(), core::ECommType::WsServer);
  EXPECT_EQ(CommWsServerFactory{}.view_id(), "comm.ws.server");
  EXPECT_TRUE(CommWsServerFactory{}.is_server());

  // A value of the wrong type is treated like a missing one: the number 5 gives the same error as
  // no endpoint would.
  auto missing = CommWsClientFactory{}.create_connector(JsonValue{{"endpoint", 5}}, MessageLog{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "missing or invalid setting: 'endpoint' is required");
  // The endpoint is only checked when the link opens.
  EXPECT_TRUE(CommWsClientFactory{}.create_connector(JsonValue{{"endpoint", "nonsense"}}, MessageLog{}).has_value());

  // The refusal does not depend on the settings: an empty object and one with a port give the same
  // error, since a server is bound and not opened through a connector.
  for (const JsonValue& settings : {JsonValue::object(), JsonValue{{"port", 1}}}) {
    auto server = CommWsServerFactory{}.create_connector(settings, MessageLog{});
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error(), CommError::other("WsServer uses CommWsServerConnector directly, not create_connector"));
  }
}

// A client taken by the listener, with its handshake run as a server's client task runs it.
std::expected<core::CommPtr, CommError> accept_shaken(asio::io_context& io, core::CommServerConnector& server) {
  // A failed accept is passed on as it is. When the handshake fails, the link is released on
  // return and the caller gets just the error.
  auto taken = run(io, server.accept());
  if (!taken) return taken;
  if (auto shaken = run(io, (*taken)->handshake()); !shaken) return std::unexpected(shaken.error());
  return taken;
}

// Each side writes to a log of its own, so a test can count the lines of one side without the
// other's mixed in.
class WsLink : public ::testing::Test {
 protected:
  asio::io_context io;
  MessageLog server_log;
  MessageLog client_log;

  core::CommPtr open(const std::string& endpoint) {
    auto connector = CommWsClientFactory{}.create_connector(JsonValue{{"endpoint", endpoint}}, client_log);
    auto comm = run(io, (*connector)->open());
    EXPECT_TRUE(comm.has_value()) << (comm ? "" : comm.error().display());
    return comm ? std::move(*comm) : nullptr;
  }
};

TEST_F(WsLink, OpenFailuresAreConnectionFailuresAndLogNothing) {
  // Three different stages fail here: TLS is not supported, the scheme is unknown, and a
  // connection to port 1 is refused. The last relies on nothing listening there. Callers see the
  // same kind of error for each.
  for (const std::string endpoint : {"wss://127.0.0.1:1", "ftp://127.0.0.1", "ws://127.0.0.1:1"}) {
    auto connector = CommWsClientFactory{}.create_connector(JsonValue{{"endpoint", endpoint}}, client_log);
    auto comm = run(io, (*connector)->open());
    ASSERT_FALSE(comm.has_value()) << endpoint;
    EXPECT_EQ(comm.error().kind(), CommError::Kind::ConnectionFailed) << endpoint;
  }
  EXPECT_EQ(client_log.size(), 0u);
}

TEST_F(WsLink, ServerRefusesAPlainRequestAndServesTheNextClient) {
  auto server = run(io, CommWsServerConnector::bind("127.0.0.1", 0, server_log));
  ASSERT_TRUE(server.has_value());
  const auto port = (*server)->local_port();

  // The listener takes the client; its handshake, run apart, is what refuses it.
  asio::ip::tcp::socket plain(io);
  // A blocking connect finishes before accept() is run, because the system completes connections
  // for a listening socket by itself.
  plain.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(plain, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Taking the client does not look at its request, so even a plain GET is accepted here.
  auto taken = run(io, (*server)->accept());
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  auto refused = run(io, (*taken)->handshake());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CommError::Kind::ConnectionFailed);
  EXPECT_FALSE((*taken)->is_ok());
  std::array<std::uint8_t, 4> none{};
  EXPECT_FALSE(run(io, (*taken)->read(none)).has_value()) << "a refused link stays down";

  const std::string endpoint = "ws://127.0.0.1:" + std::to_string(port) + "/any/path";
  auto connector = CommWsClientFactory{}.create_connector(JsonValue{{"endpoint", endpoint}}, client_log);
  // The outer optional tells whether open() has finished, the inner expected whether it succeeded.
  std::optional<std::expected<core::CommPtr, CommError>> client;
  // Client and server share one loop. Running open() to its end first would wait for an answer
  // that the server, not yet accepting, could not give, so it is spawned and moves along while the
  // server's side runs.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { client.emplace(co_await (*connector)->open()); }, asio::detached);
  auto accepted = accept_shaken(io, **server);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
  // The server's handshake can end before the client has read the answer; pumping lets the
  // client's open() finish.
  testing::pump(io);
  ASSERT_TRUE(client && client->has_value());
  auto& ours = **client;

  // An empty message carries no data: the server's read waits past it.
  ASSERT_TRUE(run(io, ours->write({})).has_value());
  ASSERT_TRUE(run(io, ours->write(bytes("data"))).has_value());
  std::array<std::uint8_t, 16> buffer{};
  // The 4 bytes are "data": had the empty message been reported, this read would have returned 0,
  // which means a closed link.
  EXPECT_EQ(run(io, (*accepted)->read(buffer)).value(), 4u);
  EXPECT_TRUE((*accepted)->is_ok());

  // Releasing the client drops its connection without a Close frame: a read error.
  ours.reset();
  auto dropped = run(io, (*accepted)->read(buffer));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind(), CommError::Kind::Io);
  EXPECT_FALSE((*accepted)->is_ok());

  const auto messages = server_log.messages();
  // Listening, refused handshake, connected, dropped. The refused client has no "connected" line,
  // so a link is announced only after its upgrade has succeeded.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].text, "WebSocket Server listening on :0");
  EXPECT_EQ(messages[1].level, core::ConnectionLogLevel::Error);
  EXPECT_TRUE(messages[1].text.starts_with("WebSocket handshake with 127.0.0.1:")) << messages[1].text;
  EXPECT_TRUE(messages[1].text.ends_with(" failed: " + refused.error().text())) << messages[1].text;
  EXPECT_TRUE(messages[2].text.starts_with("WebSocket client connected: 127.0.0.1:"));
  EXPECT_EQ(messages[3].level, core::ConnectionLogLevel::Error);
  EXPECT_EQ(messages[3].text, dropped.error().text());
  EXPECT_EQ(client_log.messages().at(0).text, "WebSocket connected to: " + endpoint);
}

/// A client that writes raw frames after a hand-made opening handshake, to show how the
/// server side treats control frames and broken data.
class RawClient {
 public:
  RawClient(asio::io_context& io, std::uint16_t port) : socket_(io) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // Sends the request and returns without waiting for an answer, since the server runs on the same
  // thread and cannot reply until the test runs the loop. Call read_response() once the server's
  // handshake is done.
  void handshake() {
    asio::write(socket_, asio::buffer(std::string(
                             "GET /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  }
  std::string read_response() {
    // The read may take in more than the header, and such extra bytes are lost with this local
    // buffer. So the answer has to be read before the server sends its first frame.
    asio::streambuf response;
    const auto n = asio::read_until(socket_, response, "\r\n\r\n");
    return std::string(asio::buffers_begin(response.data()),
                       asio::buffers_begin(response.data()) + static_cast<long>(n));
  }
  /// One masked frame (mask 0, so the payload goes as it is).
  void frame(std::uint8_t first, const std::string& payload) {
    // The first byte holds the final flag (0x80) and the opcode: 0x82 is a whole binary message,
    // 0x02 the start of a longer one, 0x00 a continuation and 0x80 the last continuation.
    core::Bytes out;
    core::WireWriter w(out);
    w.u8(first);
    // The length takes one of three forms, with 0x80 as the mask bit beside it. 3 bytes give 0x83;
    // 600 bytes give 0xFE and then 0x02 0x58; above 65535 the marker 127 is followed by 8 bytes.
    if (payload.size() < 126) {
      w.u8(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      w.u8(0x80 | 126);
      w.u16be(static_cast<std::uint16_t>(payload.size()));
    } else {
      w.u8(0x80 | 127);
      w.u64be(payload.size());
    }
    // The masking key. A client's frames must be masked, and XOR with zeros leaves the payload
    // unchanged.
    w.zeros(4);
    w.chars(payload);
    asio::write(socket_, asio::buffer(out));
  }
  /// Only the header of a masked frame that announces `length` bytes.
  void frame_header(std::uint8_t first, std::uint64_t length) {
    core::Bytes out;
    core::WireWriter w(out);
    w.u8(first);
    // The 8-byte length form is used whatever the value, and no payload follows, so a test can
    // show that the announcement alone is enough to be refused.
    w.u8(0x80 | 127);
    w.u64be(length);
    w.zeros(4);
    asio::write(socket_, asio::buffer(out));
  }
  void close() { socket_.close(); }
  asio::ip::tcp::socket& socket() { return socket_; }
  // Blocks until all n bytes have arrived, with the loop standing still meanwhile. Call it only
  // when the server has already sent that much, or the test hangs.
  std::string read_bytes(std::size_t n) {
    std::string out(n, '\0');
    asio::read(socket_, asio::buffer(out));
    return out;
  }

 private:
  asio::ip::tcp::socket socket_;
};

// A raw client that a server took with its upgrade answered, and the server's side of the link.
struct RawLink {
  // As the first member it is destroyed last, so the accepted link and the raw socket go before
  // the listener they came from.
  std::unique_ptr<CommWsServerConnector> server;  // when the link has a server of its own
  RawClient raw;
  core::CommPtr accepted;
  std::string response;  // the server's answer to the upgrade
};

// The order matters: the request must be on its way before the handshake is run to its end, and
// the answer exists only after that. Failures are thrown because fatal assertions cannot be used
// in a function that returns a value.
RawLink raw_link(asio::io_context& io, CommWsServerConnector& server) {
  RawClient raw(io, server.local_port());
  raw.handshake();
  auto accepted = accept_shaken(io, server);
  if (!accepted) throw std::runtime_error("accept: " + accepted.error().display());
  auto response = raw.read_response();
  return {nullptr, std::move(raw), std::move(*accepted), std::move(response)};
}

// The same with a server of its own, listening where the system says.
RawLink raw_link(asio::io_context& io, MessageLog& log) {
  auto server = run(io, CommWsServerConnector::bind("127.0.0.1", 0, log));
  if (!server) throw std::runtime_error("bind: " + server.error().display());
  RawLink link = raw_link(io, **server);
  // Handed over only now, since raw_link() above still worked on the listener. Moving the pointer
  // leaves the listener itself where it is.
  link.server = std::move(*server);
  return link;
}

TEST_F(WsLink, ServerSideSkipsPingsAndFailsOnInvalidText) {
  auto link = raw_link(io, server_log);
  EXPECT_TRUE(link.response.starts_with("HTTP/1.1 101"));

  link.raw.frame(0x89, "hi");   // ping
  link.raw.frame(0x82, "bin");  // binary
  std::array<std::uint8_t, 16> buffer{};
  // One read gets past the ping and returns the 3 bytes of "bin"; the pong goes out while that
  // read is running. A server's frames carry no mask, so the pong is two header bytes and the
  // ping's own payload.
  EXPECT_EQ(run(io, link.accepted->read(buffer)).value(), 3u);
  EXPECT_EQ(link.raw.read_bytes(4), std::string("\x8a\x02hi", 4)) << "the ping was answered";

  link.raw.frame(0x81, "\xff\xfe");  // text that is not UTF-8
  // This read ends only when the peer hangs up, which the test does further down. Waiting for it
  // with run() here would not return, so it is spawned and its outcome collected later.
  std::optional<std::expected<std::size_t, CommError>> bad;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { bad.emplace(co_await link.accepted->read(buffer)); }, asio::detached);
  testing::pump(io);
  // The WebSocket layer answers a protocol error with a Close frame (1007, invalid
  // payload) and then waits for the peer to hang up.
  EXPECT_EQ(link.raw.read_bytes(4), std::string("\x88\x02\x03\xef", 4));
  link.raw.close();
  // At most 100 rounds of 10 ms, so a read that does not end fails the assertion below after about
  // a second instead of hanging.
  for (int i = 0; i < 100 && !bad; ++i) testing::pump(io, std::chrono::milliseconds(10));
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(bad->has_value());
  EXPECT_EQ(bad->error().kind(), CommError::Kind::Io);
  EXPECT_FALSE(link.accepted->is_ok());
  const auto messages = server_log.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].text, bad->error().text());
}

TEST_F(WsLink, SilentClientsHoldBackNoOtherAndAreDroppedAtTheHandshakeLimit) {
  auto server = run(io, CommWsServerConnector::bind("127.0.0.1", 0, server_log, std::chrono::milliseconds(2000)));
  ASSERT_TRUE(server.has_value());
  // Three clients that never send their request, each shaking hands in a task of its own.
  std::vector<std::unique_ptr<RawClient>> silent;
  std::vector<core::CommPtr> waiting;
  // Sized before the coroutines start, because each writes to its own element by reference later
  // on.
  std::vector<std::optional<std::expected<void, CommError>>> outcomes(3);
  for (std::size_t i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawClient>(io, (*server)->local_port()));
    auto taken = run(io, (*server)->accept());
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    waiting.push_back(std::move(*taken));
    // The index is captured by value, as the loop variable is gone when the handshake ends. The
    // closure is passed uncalled: co_spawn keeps its own copy for as long as the coroutine runs,
    // which keeps the captured index alive.
    asio::co_spawn(
        io, [&, i]() -> asio::awaitable<void> { outcomes[i].emplace(co_await waiting[i]->handshake()); },
        asio::detached);
  }

  RawClient next(io, (*server)->local_port());
  next.handshake();
  // The fourth client is taken and upgraded while three handshakes are still pending; if they ran
  // one after another, this would have to wait for their 2 s limits.
  auto accepted = run(io, (*server)->accept());
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(run(io, (*accepted)->handshake()).has_value());
  EXPECT_TRUE(next.read_response().starts_with("HTTP/1.1 101"));
  for (const auto& outcome : outcomes) EXPECT_FALSE(outcome.has_value()) << "served before the silent ones ended";

  // The limit is 2 s; well past it the silent ones must have been dropped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "waited 20 s for the silent clients' handshakes to end at their 2 s limit";
    // Runs one handler or gives up after 100 ms, so the deadline above is checked again even when
    // the loop has nothing to do.
    io.run_one_for(std::chrono::milliseconds(100));
  }
  for (const auto& outcome : outcomes) {
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().kind(), CommError::Kind::ConnectionFailed);
  }
  for (const auto& link : waiting) EXPECT_FALSE(link->is_ok());
  // The limit covers the handshake alone: a client that has been upgraded stays connected although
  // it has sent nothing since.
  EXPECT_TRUE((*accepted)->is_ok());
}

TEST_F(WsLink, AnAbandonedReadLeavesTheLinkUsable) {
  using namespace asio::experimental::awaitable_operators;
  auto link = raw_link(io, server_log);

  std::array<std::uint8_t, 16> buffer{};
  // The closure is called at once, and its coroutine refers back to it. That holds because the
  // temporary lasts until run() has returned.
  auto timer_won = run(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    // Whichever finishes first cancels the other, and the index tells which it was: 0 for the
    // read, 1 for the timer. The peer has sent nothing, so the timer has to win after 30 ms.
    auto result = co_await (link.accepted->read(buffer) || timer.async_wait(asio::use_awaitable));
    co_return result.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(link.accepted->is_ok());
  // As a driver does after a time-out: the next request goes out, the reply comes in.
  ASSERT_TRUE(run(io, link.accepted->write(bytes("next"))).has_value());
  EXPECT_EQ(link.raw.read_bytes(6), std::string("\x82\x04next", 6));
  link.raw.frame(0x82, "late");
  // The reply was sent after the first read had been given up. It must reach this read whole,
  // neither lost with the abandoned one nor written to its buffer.
  auto n = run(io, link.accepted->read(buffer));
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(*n)), "late");

  // Releasing the link while an abandoned read is still in flight ends that read.
  run(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await (link.accepted->read(buffer) || timer.async_wait(asio::use_awaitable));
    co_return true;
  }());
  link.accepted.reset();
  // Lets the loop carry out what the release set off before the blocking read below looks for the
  // end of the stream.
  testing::pump(io);
  std::array<char, 1> end{};
  boost::system::error_code ec;
  asio::read(link.raw.socket(), asio::buffer(end), ec);
  // End of file means an orderly end of the connection; an abrupt one would show up as a reset.
  EXPECT_EQ(ec, asio::error::eof) << "the connection was closed";
}

/// The Sec-WebSocket-Accept answer to a key.
std::string accept_for(const std::string& key) {
  // The fixed string is the one RFC 6455 appends to every key. The SHA-1 digest of both is then
  // base64-encoded.
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[64];
  // The 20 digest bytes become 28 characters. The encoder also writes a terminating zero, which
  // fits in the 64 bytes but is not part of the returned count.
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

std::string header_value(const std::string& request, const std::string& name) {
  // The leading line break makes the name match at the start of a line only, so one name cannot be
  // found inside another or in the request line. A missing header and an empty one both give an
  // empty string.
  const auto at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // The 4 covers the line break before the name and the ": " after it. For "Host" the value starts
  // 8 characters past the match.
  const auto start = at + 4 + name.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

TEST_F(WsLink, ClientHandshakeAsksForNothingExtraAndRefusesASubprotocol) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  for (const bool with_subprotocol : {false, true}) {
    SCOPED_TRACE(with_subprotocol);
    std::string request;
    // run() keeps this thread busy until open() has its answer, so the blocking server needs one
    // of its own. It writes the request by reference, and the test reads that only after join().
    std::thread server([&] {
      asio::io_context server_io;
      asio::ip::tcp::socket socket(server_io);
      acceptor.accept(socket);
      asio::streambuf buffer;
      const auto n = asio::read_until(socket, buffer, "\r\n\r\n");
      request.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<long>(n));
      std::string reply =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          accept_for(header_value(request, "Sec-WebSocket-Key")) + "\r\n";
      // The client offered no subprotocol, so a server that names one breaks the handshake rules
      // and open() has to fail.
      if (with_subprotocol) reply += "Sec-WebSocket-Protocol: mqtt\r\n";
      reply += "\r\n";
      asio::write(socket, asio::buffer(reply));
      std::array<char, 1> end{};
      boost::system::error_code ignored;
      asio::read(socket, asio::buffer(end), ignored);  // until the client hangs up
    });
    const std::string endpoint = "ws://127.0.0.1:" + std::to_string(port) + "/plc/data?unit=7#top";
    auto connector = CommWsClientFactory{}.create_connector(JsonValue{{"endpoint", endpoint}}, client_log);
    auto comm = run(io, (*connector)->open());
    if (with_subprotocol) {
      ASSERT_FALSE(comm.has_value());
      EXPECT_EQ(comm.error().kind(), CommError::Kind::ConnectionFailed);
    } else {
      ASSERT_TRUE(comm.has_value()) << comm.error().display();
      // Releasing the link hangs up, which ends the server thread's last read; without it join()
      // below would wait for good.
      comm->reset();
    }
    server.join();

    // The query belongs to the request target, while the fragment "#top" must not be sent.
    EXPECT_TRUE(request.starts_with("GET /plc/data?unit=7 HTTP/1.1\r\n")) << request;
    EXPECT_EQ(header_value(request, "Host"), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(header_value(request, "Sec-WebSocket-Version"), "13");
    EXPECT_EQ(header_value(request, "Sec-WebSocket-Protocol"), "");
    EXPECT_EQ(header_value(request, "User-Agent"), "");
    // No extension is offered, so the server may not turn on compression.
    EXPECT_EQ(header_value(request, "Sec-WebSocket-Extensions"), "");
  }
  EXPECT_EQ(client_log.size(), 1u) << "only the successful open is logged";
}

// The first argument is the list from the client's header, the second the wanted token. Entries
// are split at commas and trimmed, and must match whole and in the same case: "mqttv3.1" merely
// starts with the token and does not count.
TEST(WsSubprotocol, OfferedTokens) {
  EXPECT_TRUE(offers_subprotocol("mqtt", "mqtt"));
  EXPECT_TRUE(offers_subprotocol("wamp, mqtt", "mqtt"));
  EXPECT_TRUE(offers_subprotocol(" mqtt ,x", "mqtt"));
  EXPECT_FALSE(offers_subprotocol("", "mqtt"));
  EXPECT_FALSE(offers_subprotocol("mqttv3.1", "mqtt"));
  EXPECT_FALSE(offers_subprotocol("MQTT", "mqtt"));
}

TEST_F(WsLink, ServerSelectsItsSubprotocolOnlyWhenOffered) {
  auto bound = run(io, CommWsServerFactory{}.bind_for("127.0.0.1", 0, server_log, "mqtt", 0));
  ASSERT_TRUE(bound.has_value());
  // bind_for() returns the general listener type, so the cast is needed to ask for the port. The
  // pointer does not own the listener, which stays with `bound`.
  auto* server = static_cast<CommWsServerConnector*>(bound->get());
  const auto port = server->local_port();
  for (const std::string offer : {"", "wamp, mqtt", "wamp"}) {
    SCOPED_TRACE(offer);
    asio::ip::tcp::socket raw(io);
    raw.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!offer.empty()) request += "Sec-WebSocket-Protocol: " + offer + "\r\n";
    asio::write(raw, asio::buffer(request + "\r\n"));
    auto accepted = accept_shaken(io, *server);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
    asio::streambuf buffer;
    const auto n = asio::read_until(raw, buffer, "\r\n\r\n");
    const std::string response(asio::buffers_begin(buffer.data()),
                               asio::buffers_begin(buffer.data()) + static_cast<long>(n));
    EXPECT_TRUE(response.starts_with("HTTP/1.1 101")) << response;
    // The upgrade succeeds for each of the three offers; the header is sent back only for the list
    // that contains "mqtt". A client that offers nothing, or something else, is served without a
    // subprotocol.
    EXPECT_EQ(header_value(response, "Sec-WebSocket-Protocol"), offer.find("mqtt") != std::string::npos ? "mqtt" : "");
  }

  // The request is read within the handshake limit here too.
  {
    auto strict =
        run(io, CommWsServerConnector::bind("127.0.0.1", 0, server_log, std::chrono::milliseconds(200), "mqtt"));
    asio::ip::tcp::socket silent(io);
    silent.connect({asio::ip::make_address("127.0.0.1"), (*strict)->local_port()});
    auto taken = run(io, (*strict)->accept());
    ASSERT_TRUE(taken.has_value());
    // run() returns here because the 200 ms limit ends the handshake; the silent client does
    // nothing to end it.
    auto dropped = run(io, (*taken)->handshake());
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind(), CommError::Kind::ConnectionFailed);
  }

  // Our own client offers it and takes the server's choice.
  auto connector = CommWsClientFactory{}.create_connector_for(
      JsonValue{{"endpoint", "ws://127.0.0.1:" + std::to_string(port)}}, client_log, "mqtt");
  ASSERT_TRUE(connector.has_value());
  std::optional<std::expected<core::CommPtr, CommError>> client;
  // Spawned because the client's open() and the server's handshake need each other and share the
  // loop.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { client.emplace(co_await (*connector)->open()); }, asio::detached);
  auto accepted = accept_shaken(io, *server);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
  testing::pump(io);
  ASSERT_TRUE(client && client->has_value()) << (client ? client->error().display() : "no answer");
  ASSERT_TRUE(run(io, (**client)->write(bytes("mq"))).has_value());
  std::array<std::uint8_t, 4> data{};
  EXPECT_EQ(run(io, (*accepted)->read(data)).value(), 2u);
}

TEST_F(WsLink, ClientOffersItsSubprotocolAndRefusesAnotherChoice) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // The server's choice may be the offered one or none at all, and both are accepted. Only "wamp",
  // which was not offered, makes open() fail.
  for (const std::string reply_protocol : {"mqtt", "", "wamp"}) {
    SCOPED_TRACE(reply_protocol);
    std::string request;
    std::thread server([&] {
      asio::io_context server_io;
      asio::ip::tcp::socket socket(server_io);
      acceptor.accept(socket);
      asio::streambuf buffer;
      const auto n = asio::read_until(socket, buffer, "\r\n\r\n");
      request.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<long>(n));
      std::string reply =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          accept_for(header_value(request, "Sec-WebSocket-Key")) + "\r\n";
      if (!reply_protocol.empty()) reply += "Sec-WebSocket-Protocol: " + reply_protocol + "\r\n";
      reply += "\r\n";
      asio::write(socket, asio::buffer(reply));
      std::array<char, 1> end{};
      boost::system::error_code ignored;
      asio::read(socket, asio::buffer(end), ignored);
    });
    CommWsClientConnector connector("ws://127.0.0.1:" + std::to_string(port), client_log);
    // Has to be set before open(), since the offer is part of the upgrade request.
    connector.set_subprotocol("mqtt");
    auto comm = run(io, connector.open());
    if (reply_protocol == "wamp") {
      ASSERT_FALSE(comm.has_value());
      EXPECT_EQ(comm.error().kind(), CommError::Kind::ConnectionFailed);
    } else {
      ASSERT_TRUE(comm.has_value()) << comm.error().display();
      // Hangs up so that the server thread's last read, and with it join(), can end.
      comm->reset();
    }
    server.join();
    EXPECT_EQ(header_value(request, "Sec-WebSocket-Protocol"), "mqtt");
  }
}

}  // namespace
}  // namespace korvidane::comm::ws

namespace korvidane::comm::ws {
namespace {

TEST_F(WsLink, ReadsTellWhereAMessageEnds) {
  auto link = raw_link(io, server_log);
  // Before the first read there is no message whose end could have been reached.
  EXPECT_FALSE(link.accepted->at_message_end());
  link.raw.frame(0x82, "abcdef");
  link.raw.frame(0x81, "xy");
  // A message longer than the buffer ends with its last piece only.
  std::array<std::uint8_t, 4> buffer{};
  // The 6-byte message fills the 4-byte buffer and leaves 2 bytes for a second read. "ef" and "xy"
  // would fit the buffer together, yet come apart because they belong to different messages.
  const std::pair<std::string, bool> want[] = {{"abcd", false}, {"ef", true}, {"xy", true}};
  for (const auto& [text, end] : want) {
    auto n = run(io, link.accepted->read(buffer));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(*n)), text);
    EXPECT_EQ(link.accepted->at_message_end(), end) << text;
  }
}

TEST_F(WsLink, PiecesWrittenTogetherGoAsOneMessage) {
  auto link = raw_link(io, server_log);
  const std::string head = "head", body(200, 'b'), tail = "tail";
  // The spans point into the three named strings, which therefore have to live until the write is
  // done.
  const std::span<const std::uint8_t> pieces[] = {bytes(head), bytes(body), bytes(tail)};
  ASSERT_TRUE(run(io, link.accepted->write_gather(pieces)).has_value());
  // One final binary frame of 208 bytes (its length in 16 bits), the pieces in order.
  EXPECT_EQ(link.raw.read_bytes(4), std::string("\x82\x7e\x00\xd0", 4));
  // 4 + 200 + 4 = 208 bytes, or 0x00d0 in the header checked above. Pieces sent as separate
  // messages would have put further header bytes in between.
  EXPECT_EQ(link.raw.read_bytes(208), head + body + tail);
}

}  // namespace
}  // namespace korvidane::comm::ws

namespace korvidane::comm::ws {
namespace {

// A read started now, whose outcome shows up once the loop has run it.
struct PendingRead {
  // The spawned coroutine writes to this buffer and to the outcome through the object's address,
  // so the object must not be moved or copied once start() has been called.
  std::array<std::uint8_t, 8192> buffer{};
  std::optional<std::expected<std::size_t, CommError>> outcome;
  void start(asio::io_context& io, core::Comm& comm) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome.emplace(co_await comm.read(buffer)); }, asio::detached);
  }
  bool wait(asio::io_context& io) {
    // At most 200 rounds of 10 ms, about 2 s, and false if the read is still pending after that.
    for (int i = 0; i < 200 && !outcome; ++i) testing::pump(io, std::chrono::milliseconds(10));
    return outcome.has_value();
  }
};

TEST_F(WsLink, AMessagePastTheDriversLimitClosesItsClientBeforeItIsAssembled) {
  constexpr std::size_t kLimit = 1000;
  struct Case {
    const char* what;
    std::function<void(RawClient&)> send;
  };
  // The limits are passed in three ways: by a header announcing 50 MiB with no data behind it, by
  // a third frame taking 900 bytes to 1100, and by single bytes adding up.
  const Case cases[] = {
      {"one frame that announces more", [](RawClient& c) { c.frame_header(0x82, 50u << 20); }},
      {"continuation frames that add up to more",
       [](RawClient& c) {
         c.frame(0x02, std::string(600, 'a'));
         c.frame(0x00, std::string(300, 'b'));
         // 600 and 300 bytes stay below the limit of 1000; this frame brings the sum to 1100.
         c.frame(0x80, std::string(200, 'c'));
       }},
      {"endless 1-byte continuation frames",
       [](RawClient& c) {
         c.frame(0x02, "a");
         // One byte from the first frame and 1000 from the loop make 1001, one more than allowed.
         for (std::size_t i = 0; i < kLimit; ++i) c.frame(0x00, "b");
       }},
  };
  auto server = run(io, CommWsServerConnector::bind("127.0.0.1", 0, server_log, kHandshakeLimit, {}, kLimit));
  ASSERT_TRUE(server.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(io, (*server)->local_port());
    raw.handshake();
    auto accepted = accept_shaken(io, **server);
    ASSERT_TRUE(accepted.has_value());
    // Takes the upgrade answer off the stream; otherwise the check for 4 available bytes would
    // count it as the Close frame.
    raw.read_response();
    PendingRead read;
    read.start(io, **accepted);
    c.send(raw);
    // Pumps until the Close frame has arrived. A blocking read at this point would stop the loop
    // that has to send it.
    for (int i = 0; i < 200 && raw.socket().available() < 4; ++i) testing::pump(io, std::chrono::milliseconds(10));
    ASSERT_GE(raw.socket().available(), 4u) << "no Close frame within 2 s";
    // Close frame 1009, message too big; the server then waits for the client to hang up.
    EXPECT_EQ(raw.read_bytes(4), std::string("\x88\x02\x03\xf1", 4));
    raw.close();
    ASSERT_TRUE(read.wait(io)) << "the read did not end";
    ASSERT_FALSE(read.outcome->has_value());
    EXPECT_EQ(read.outcome->error().kind(), CommError::Kind::Io);
    EXPECT_FALSE((*accepted)->is_ok());
  }
  // A message of exactly the limit, in pieces, still comes through.
  RawClient raw(io, (*server)->local_port());
  raw.handshake();
  auto accepted = accept_shaken(io, **server);
  ASSERT_TRUE(accepted.has_value());
  raw.read_response();
  // 999 bytes and a last one make exactly 1000, which shows that the limit itself is still
  // allowed. The read's 8192-byte buffer takes the whole message at once.
  raw.frame(0x02, std::string(kLimit - 1, 'a'));
  raw.frame(0x80, "z");
  PendingRead read;
  read.start(io, **accepted);
  ASSERT_TRUE(read.wait(io));
  EXPECT_EQ(read.outcome->value_or(0), kLimit);
}

// A raw link to `server` with a read of the server's side started.
struct Holder : RawLink {
  // The base sets up the link first, then the read starts on it. The read keeps referring to this
  // object's own buffer, so a Holder has to stay where it was created.
  Holder(asio::io_context& io, CommWsServerConnector& server) : RawLink(raw_link(io, server)) {
    read.start(io, *accepted);
  }
  PendingRead read;
};

TEST_F(WsLink, PastTheBudgetTheLargestUnfinishedMessageIsCutNeverTheOneThatNeedsRoom) {
  // 16,384 bytes for the whole server. The limit for one message is set to 64 KiB, well above it,
  // so in this test the budget is what cuts a client.
  constexpr std::size_t kBudget = 16u << 10;
  auto server =
      run(io, CommWsServerConnector::bind("127.0.0.1", 0, server_log, kHandshakeLimit, {}, 64u << 10, kBudget));
  ASSERT_TRUE(server.has_value());
  // Checks that the error names the client, the size it held and the budget, and that the server's
  // log has the same text as an error line.
  const auto cut_line = [&](const CommError& error) {
    EXPECT_TRUE(error.text().starts_with("WebSocket client 127.0.0.1:")) << error.text();
    EXPECT_NE(error.text().find(" held the largest unfinished message ("), std::string::npos) << error.text();
    EXPECT_TRUE(error.text().ends_with(" bytes) when those of all clients of this server passed 16384 bytes: "
                                       "disconnected"))
        << error.text();
    const auto messages = server_log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
      return m.level == core::ConnectionLogLevel::Error && m.text == error.text();
    })) << "not in the server's log";
  };

  // The holder of most (its storage grows to 12,000 bytes awaiting its next frame),
  // then one that needs room (3,072, then 6,144) while the budget is nearly spent: the
  // holder goes, the one that needed room carries on.
  Holder large(io, **server);
  large.raw.frame(0x02, std::string(6000, 'a'));
  testing::pump(io);
  Holder small(io, **server);
  small.raw.frame(0x02, std::string(1000, 'b'));
  testing::pump(io);
  EXPECT_FALSE(large.read.outcome.has_value()) << "cut before the budget was spent";
  // The two hold 12,000 + 3,072 = 15,072 bytes so far, which is within the budget. This frame
  // makes the smaller one grow to 6,144, and 18,144 is past 16,384.
  small.raw.frame(0x00, std::string(3000, 'c'));
  ASSERT_TRUE(large.read.wait(io)) << "the largest holder was not cut";
  ASSERT_FALSE(large.read.outcome->has_value());
  cut_line(large.read.outcome->error());
  EXPECT_NE(large.read.outcome->error().text().find("(12000 bytes)"), std::string::npos);
  EXPECT_FALSE(large.accepted->is_ok());
  small.raw.frame(0x80, "end");
  ASSERT_TRUE(small.read.wait(io));
  // 1000 + 3000 + 3 bytes: the message arrives complete although another client was cut while it
  // was growing.
  EXPECT_EQ(small.read.outcome->value_or(0), 4003u);
  EXPECT_TRUE(small.accepted->is_ok());

  // What the cut client held is free again: a newcomer's whole message comes through.
  Holder next(io, **server);
  next.raw.frame(0x82, std::string(9000, 'd'));
  ASSERT_TRUE(next.read.wait(io));
  EXPECT_EQ(next.read.outcome->value_or(0), 8192u) << "as much as the caller's buffer takes";

  // A message that alone grows past the budget is the largest: it goes itself.
  Holder alone(io, **server);
  // 20,000 bytes are below the 64 KiB message limit but above the 16,384 of the budget, so cutting
  // the largest holder means cutting this one.
  alone.raw.frame(0x82, std::string(20000, 'e'));
  ASSERT_TRUE(alone.read.wait(io));
  ASSERT_FALSE(alone.read.outcome->has_value());
  cut_line(alone.read.outcome->error());
}

// True once the peer's end of `socket` has ended (end of stream or a reset), pumping
// `io` meanwhile; false when `within` passes first.
bool stream_ended(asio::io_context& io, asio::ip::tcp::socket& socket, std::chrono::milliseconds within) {
  // With a blocking read the loop would stand still, and the server could not do the work that
  // ends the stream.
  socket.non_blocking(true);
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::array<std::uint8_t, 256> buffer{};
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    // Bytes that still arrive are thrown away and the polling goes on; only an error can show that
    // the stream has ended.
    socket.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    // Any other error also counts as an end. would_block means that the connection is open and
    // silent, so the loop goes round again.
    if (ec && ec != asio::error::would_block) return true;
    testing::pump(io, std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(WsLink, CloseDuringTheHandshakeEndsThePeersStreamByItself) {
  // A handshake limit far past what the test waits, and the handshake never cancelled:
  // only close() can end the stream.
  for (const std::string subprotocol : {"", "mqtt"}) {
    for (const bool started : {false, true}) {
      SCOPED_TRACE(subprotocol + (started ? ", handshake under way" : ", handshake not begun"));
      // The 60 s limit is far beyond the 2 s the test waits, so the handshake timer cannot be what
      // ends the stream.
      auto server = run(io, CommWsServerConnector::bind("127.0.0.1", 0, server_log, std::chrono::seconds(60),
                                                        subprotocol));
      ASSERT_TRUE(server.has_value());
      RawClient raw(io, (*server)->local_port());
      // Half a request: the handshake waits for the rest.
      asio::write(raw.socket(), asio::buffer(std::string("GET /raw HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
      auto taken = run(io, (*server)->accept());
      ASSERT_TRUE(taken.has_value());
      std::optional<std::expected<void, CommError>> shaken;
      if (started) {
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { shaken.emplace(co_await (*taken)->handshake()); }, asio::detached);
        // Lets the handshake start and read the half request, so that close() finds it waiting for
        // the rest.
        testing::pump(io);
        ASSERT_FALSE(shaken.has_value()) << "the handshake did not wait for the rest of the request";
      }
      (*taken)->close();
      EXPECT_FALSE((*taken)->is_ok());
      const bool ended = stream_ended(io, raw.socket(), std::chrono::seconds(2));
      EXPECT_TRUE(ended) << "the peer's stream was still open 2 s after close()";
      if (!ended) raw.close();  // so that the handshake ends before the test does
      // When the handshake had not begun, it is started on the closed link, where it has to fail
      // instead of waiting for a request.
      if (!started)
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { shaken.emplace(co_await (*taken)->handshake()); }, asio::detached);
      for (int i = 0; i < 200 && !shaken; ++i) testing::pump(io, std::chrono::milliseconds(10));
      ASSERT_TRUE(shaken.has_value()) << "the handshake did not end";
      ASSERT_FALSE(shaken->has_value());
      // A handshake interrupted by close() and one begun after it report the same kind of error.
      EXPECT_EQ(shaken->error().kind(), CommError::Kind::ConnectionFailed);
    }
  }
}

}  // namespace
}  // namespace korvidane::comm::ws
