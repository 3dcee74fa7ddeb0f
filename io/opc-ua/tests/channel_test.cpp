// The UA-TCP channel against a scripted server on a loopback link: buffer
// sizes from ACK, frame and chunk limits, ERR and abort frames, responses
// matched by request id, sequence numbers, time limits, OPN and CLO.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io/opc-ua/channel.hpp"
#include "io/opc-ua/opcua_session.hpp"
#include "io/opc-ua/tests/tcp_fixture.hpp"

namespace korvidane::io::opcua {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using test::run;
using test::tcp_pair;

// The request body for tests where only the answer matters; the channel still puts its headers and
// the type id in front of it.
const core::Bytes kEmpty;

// A frame as it came off the link, without its 8-byte header, so offsets into body are 8 less than
// offsets into the frame. In a MSG body the channel id is at 0, the token id at 4, the sequence
// number at 8, the request id at 12 and the payload from 16 on.
struct RawFrame {
  std::string type;
  char chunk = 0;
  core::Bytes body;
};

// The server side of the link.
asio::awaitable<RawFrame> read_raw(core::Comm& c) {
  core::Bytes head(8);
  auto h = co_await core::read_full(c, head);
  EXPECT_TRUE(h && *h);
  // The size is little-endian and counts the header itself. The top byte is cast before its shift,
  // because a byte promotes to a signed int and 0x80 or more moved up by 24 would reach the sign
  // bit.
  std::uint32_t size = head[4] | head[5] << 8 | head[6] << 16 | static_cast<std::uint32_t>(head[7]) << 24;
  // A size below 8 would wrap around here to a huge length, so this reader is for frames written
  // by the channel, not for the malformed ones these tests send to it.
  core::Bytes body(size - 8);
  auto b = co_await core::read_full(c, body);
  EXPECT_TRUE(b && *b);
  co_return RawFrame{std::string(head.begin(), head.begin() + 3), static_cast<char>(head[3]), std::move(body)};
}

// Builds one frame: three letters of type, which must hold at least three, the chunk byte, the
// size and the body. Passing size overrides the true length, so that a test can announce a frame
// that does not match the bytes sent.
core::Bytes frame(std::string_view type, char chunk, const core::Bytes& body, std::optional<std::uint32_t> size = std::nullopt) {
  Writer w;
  w.raw(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(type.data()), 3));
  w.u8(static_cast<std::uint8_t>(chunk));
  w.u32(size.value_or(static_cast<std::uint32_t>(body.size() + 8)));
  w.raw(body);
  return w.take();
}

// An ACK body is five numbers: protocol version, receive buffer, send buffer, largest message and
// largest chunk count. The last two are 0, which means the server sets no limit of its own.
core::Bytes ack(std::uint32_t receive, std::uint32_t send) {
  Writer w;
  for (std::uint32_t v : {0u, receive, send, 0u, 0u}) w.u32(v);
  return frame("ACK", 'F', w.bytes());
}

core::Bytes msg(char chunk, std::uint32_t seq, std::uint32_t request_id, const core::Bytes& body) {
  Writer w;
  // Channel id 7 and token id 1 are fixed. The tests that use this helper open no secure channel
  // first, so these ids match nothing agreed before, and the answers are judged by sequence number
  // and request id.
  for (std::uint32_t v : {7u, 1u, seq, request_id}) w.u32(v);
  w.raw(body);
  return frame("MSG", chunk, w.bytes());
}

// Reads a little-endian number without a bounds check: b must hold at least four bytes from at on.
std::uint32_t u32_at(const core::Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A connected channel (after HEL/ACK) and the server's end of its link.
struct Fixture {
  std::unique_ptr<UaChannel> channel;
  core::CommPtr server;
};

// Brings a channel past HEL/ACK, with the buffer sizes the server is to announce. No OPN is
// exchanged, so the first request of a test still gets request id 1.
asio::awaitable<Fixture> connected(std::uint32_t receive = 65535, std::uint32_t send = 65535) {
  auto pair = co_await tcp_pair();
  // The server end is moved into a local first, because serve refers to it by reference; it leaves
  // for the Fixture only after both coroutines have ended.
  auto server = std::move(pair.server);
  auto serve = [&]() -> asio::awaitable<void> {
    auto hel = co_await read_raw(*server);
    EXPECT_EQ(hel.type, "HEL");
    // The HEL body starts with the version and the two buffer sizes, 4 bytes each, so the largest
    // message size the client offers is at 12.
    EXPECT_EQ(u32_at(hel.body, 12), kMaxMessageSize);
    {
      auto out = ack(receive, send);
      co_await server->write(out);
    }
  };
  // Both sides must run at once: connect waits for the ACK that serve sends, and serve waits for
  // the HEL that connect sends. As serve returns nothing, the joined result is that of connect
  // alone.
  auto both = co_await (UaChannel::connect("opc.tcp://127.0.0.1:4840", std::move(pair.client)) && serve());
  EXPECT_TRUE(both.has_value());
  co_return Fixture{std::move(*both), std::move(server)};
}

TEST(Channel, AckBufferSizesHaveAFloor) {
  // Each pair is the announced size and the size kept. Anything under 8192 is raised to it, so 0
  // becomes 8192, while 8193 and 70000 stay as they are: there is a floor but no ceiling at the
  // usual 65535.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 8192}, {8192, 8192}, {8193, 8193}, {70000, 70000}};
  for (auto [announced, kept] : cases) {
    run([&]() -> asio::awaitable<void> {
      auto f = co_await connected(announced, announced);
      EXPECT_EQ(f.channel->server_receive_buffer_size(), kept);
      EXPECT_EQ(f.channel->server_send_buffer_size(), kept);
    });
  }
}

// Every reply here makes connect fail, so the test talks to a bare link instead of using
// connected(), which expects success.
TEST(Channel, HelloAnsweredByErrOrOtherFrames) {
  Writer err;
  err.u32(0x80560000);
  // A null reason leaves nothing after the last colon in the expected text.
  err.null_string();
  // The second ERR has 2 bytes, too few for a status code, and is still reported as an ERR, with
  // the code 0x80000000. The short ACK holds just the version, so decoding stops at the next field
  // with 0 bytes left.
  const std::pair<core::Bytes, const char*> cases[] = {
      {frame("ERR", 'F', err.bytes()), "protocol error: server ERR 0x80560000 (BadTooManySessions): "},
      {frame("ERR", 'F', core::Bytes{1, 2}), "protocol error: server ERR 0x80000000 (Bad): "},
      {frame("MSG", 'F', core::Bytes{}), "protocol error: expected ACK, got MSG"},
      {frame("ACK", 'F', core::Bytes{0, 0, 0, 0}), "decode error: unexpected end of buffer (need 4, have 0)"},
  };
  for (const auto& [reply, text] : cases) {
    run([&]() -> asio::awaitable<void> {
      auto pair = co_await tcp_pair();
      auto serve = [&]() -> asio::awaitable<void> {
        (void)co_await read_raw(*pair.server);
        co_await pair.server->write(reply);
      };
      auto both = co_await (UaChannel::connect("opc.tcp://x", std::move(pair.client)) && serve());
      CO_ASSERT(!both.has_value());
      // The whole text is compared, so the wording of these errors is part of what callers can
      // rely on.
      EXPECT_EQ(both.error().display(), text);
    });
  }
}

// The size field counts the header, so the largest good value is kMaxMessageSize + 8. One more
// gives a body of 16777217 bytes, one above the limit of 16777216, and a size of 7 could not even
// cover the header.
TEST(Channel, FrameSizeLimits) {
  // (size field, body bytes sent, expected error or empty for a good frame)
  const std::tuple<std::uint32_t, std::size_t, const char*> cases[] = {
      {8, 0, ""},
      {7, 0, "protocol error: frame size 7 < header"},
      {kMaxMessageSize + 8, 0, nullptr},  // accepted: the body is read (checked by the call waiting)
      {kMaxMessageSize + 9, 0, "protocol error: frame body 16777217 too large"},
  };
  for (auto [size, sent, text] : cases) {
    // A row without a text announces a full-size body that is not sent, so read_frame would go on
    // waiting for it; the row is passed over.
    if (!text) continue;
    run([&]() -> asio::awaitable<void> {
      auto f = co_await connected(65535, 0xFFFFFFFF);  // a large send buffer does not widen the limit
      {
        // The size field is given apart from the bytes sent: for a refused size the header alone
        // has to be enough to raise the error, as no body follows.
        auto out = frame("MSG", 'F', core::Bytes(sent, 0), size);
        co_await f.server->write(out);
      }
      auto r = co_await f.channel->read_frame();
      if (std::string(text).empty()) {
        CO_ASSERT(r.has_value());
        EXPECT_TRUE(r->body.empty());
        EXPECT_TRUE(f.channel->is_ok());
      } else {
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().display(), text);
        // After a refused size the start of the next frame cannot be found in the stream, so the
        // link counts as down.
        EXPECT_FALSE(f.channel->is_ok());
      }
    });
  }
}

// Sends a request that fills the server's buffer to the last byte, then one a byte longer, then
// the first again to see that the refusal left no trace on the channel.
TEST(Channel, RequestMustFitTheServerBuffer) {
  run([&]() -> asio::awaitable<void> {
    auto f = co_await connected(8192, 8192);
    // A chunk of 24 header bytes, the 4-byte type id and the request.
    core::Bytes fits(8192 - 24 - 4, 0);
    std::uint32_t first_seq = 0;
    auto serve = [&]() -> asio::awaitable<void> {
      auto req = co_await read_raw(*f.server);
      // The body is 8192 - 28 = 8164 bytes; with the 4-byte type id and 24 header bytes the frame
      // is exactly 8192 long.
      EXPECT_EQ(req.body.size() + 8, 8192u);
      first_seq = u32_at(req.body, 8);
      {
        // The payload is a single byte and not a real response: send_service hands back what
        // follows the request id without decoding it.
        auto out = msg('F', 1, u32_at(req.body, 12), core::Bytes{42});
        co_await f.server->write(out);
      }
    };
    auto both = co_await (f.channel->send_service(631, fits) && serve());
    CO_ASSERT(both.has_value());
    EXPECT_EQ(*both, core::Bytes{42});
    // One byte more makes 8165 + 28 = 8193, the number named in the error.
    core::Bytes too_big(fits.size() + 1, 0);
    // No server coroutine runs beside this call, since the request has to be refused before
    // anything is written.
    auto refused = co_await f.channel->send_service(631, too_big);
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "request (8193 bytes) exceeds the server's chunk buffer (8192 bytes); multi-chunk send is not "
              "implemented yet");
    EXPECT_TRUE(f.channel->is_ok());
    // The refused request spent no sequence number: the server sees none missing.
    std::uint32_t next_seq = 0;
    auto serve_again = [&]() -> asio::awaitable<void> {
      auto req = co_await read_raw(*f.server);
      next_seq = u32_at(req.body, 8);
      // The server's own sequence goes on from 1 to 2, because the channel checks it across calls
      // as well as within one response.
      auto out = msg('F', 2, u32_at(req.body, 12), core::Bytes{43});
      co_await f.server->write(out);
    };
    auto again = co_await (f.channel->send_service(631, fits) && serve_again());
    CO_ASSERT(again.has_value());
    EXPECT_EQ(next_seq, first_seq + 1);
  });
}

TEST(Channel, ChunkCountLimit) {
  // The limit is tested from both sides: 5000 chunks are joined into one response and the 5001st
  // ends the link.
  for (std::size_t chunks : {std::size_t{5000}, std::size_t{5001}}) {
    run([&]() -> asio::awaitable<void> {
      auto f = co_await connected();
      auto serve = [&]() -> asio::awaitable<void> {
        auto req = co_await read_raw(*f.server);
        std::uint32_t id = u32_at(req.body, 12);
        core::Bytes all;
        // Each chunk has the same request id, the next sequence number and one byte of payload;
        // only the last is marked 'F'. The size of the joined body therefore equals the number of
        // chunks.
        for (std::size_t i = 1; i <= chunks; ++i) {
          auto m = msg(i == chunks ? 'F' : 'C', static_cast<std::uint32_t>(i), id, core::Bytes{1});
          all.insert(all.end(), m.begin(), m.end());
        }
        co_await f.server->write(all);
      };
      auto both = co_await (f.channel->send_service(631, kEmpty) && serve());
      if (chunks == 5000) {
        CO_ASSERT(both.has_value());
        EXPECT_EQ(both->size(), 5000u);
      } else {
        CO_ASSERT(!both.has_value());
        EXPECT_EQ(both.error().display(), "protocol error: too many response chunks");
        EXPECT_FALSE(f.channel->is_ok());
      }
    });
  }
}

// One faulty answer and what it must lead to. The answer is made by a function since the request
// id is known only once the request has been read.
struct BadReply {
  const char* name;
  core::Bytes (*make)(std::uint32_t request_id);
  const char* text;
  // Whether the channel can still be used after the error. This is true for the abort chunk alone,
  // which ends one response in good order and leaves the stream in step.
  bool link_stays;
};

TEST(Channel, ResponsesOutOfStepEndTheLink) {
  // The first request on a new channel has id 1, so id + 5 gives the 6 in the first text. An id
  // above the awaited one is an error, unlike the lower id of an abandoned call, which is dropped.
  // The 0x58 in the third text is the letter X.
  const BadReply cases[] = {
      {"other request id", [](std::uint32_t id) { return msg('F', 1, id + 5, core::Bytes{}); },
       "protocol error: response to request 6 while waiting for 1", false},
      {"OPN instead of MSG", [](std::uint32_t) { return frame("OPN", 'F', core::Bytes{}); },
       "protocol error: expected MSG chunk, got OPN", false},
      {"bad chunk byte", [](std::uint32_t id) { return msg('X', 1, id, core::Bytes{}); },
       "protocol error: unknown chunk type 0x58", false},
      {"abort chunk",
       [](std::uint32_t id) {
         // An abort chunk carries a status code and a reason instead of a payload, and the code
         // comes back to the caller as a service fault.
         Writer w;
         w.u32(0x80340000);
         w.null_string();
         return msg('A', 1, id, w.bytes());
       },
       "service fault: BadNodeIdUnknown (0x80340000)", true},
      {"short chunk",
       [](std::uint32_t) {
         // Three bytes end before the first 4-byte field, the channel id, is complete.
         return frame("MSG", 'F', core::Bytes{1, 2, 3});
       },
       "decode error: unexpected end of buffer (need 4, have 3)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto f = co_await connected();
      auto serve = [&]() -> asio::awaitable<void> {
        auto req = co_await read_raw(*f.server);
        {
          auto out = c.make(u32_at(req.body, 12));
          co_await f.server->write(out);
        }
      };
      auto both = co_await (f.channel->send_service(631, kEmpty) && serve());
      CO_ASSERT(!both.has_value());
      EXPECT_EQ(both.error().display(), c.text);
      EXPECT_EQ(f.channel->is_ok(), c.link_stays);
    });
  }
}

// A number must be higher than the one before, except when the count starts again near the top of
// 32 bits. 4294967000 is 295 below the maximum, so 3 may follow it; 4294966000 is 1295 below, too
// far for a restart, and 3 is refused.
TEST(Channel, SequenceNumbersMustIncrease) {
  // (first, second, accepted)
  const std::tuple<std::uint32_t, std::uint32_t, bool> cases[] = {
      {5, 6, true}, {5, 5, false}, {5, 4, false}, {4294967000u, 3, true}, {4294966000u, 3, false}};
  for (auto [first, second, accepted] : cases) {
    run([&]() -> asio::awaitable<void> {
      auto f = co_await connected();
      // Two calls go over the same link, each answered by one chunk, so the check has to remember
      // the last number from one call to the next.
      for (int i = 0; i < 2; ++i) {
        std::uint32_t seq = i == 0 ? first : second;
        auto serve = [&]() -> asio::awaitable<void> {
          auto req = co_await read_raw(*f.server);
          {
            auto out = msg('F', seq, u32_at(req.body, 12), core::Bytes{});
            co_await f.server->write(out);
          }
        };
        auto both = co_await (f.channel->send_service(631, kEmpty) && serve());
        // The first answer is accepted whatever its number, as there is none before it to compare
        // with.
        if (i == 0 || accepted)
          EXPECT_TRUE(both.has_value()) << seq;
        else
          EXPECT_EQ(both.error().display(),
                    fmt::format("protocol error: sequence number {} does not follow {}", second, first));
      }
    });
  }
}

TEST(Channel, SilentServerClosesTheLinkAfterTheLimit) {
  run([&]() -> asio::awaitable<void> {
    auto f = co_await connected();
    // Nobody answers and the request stays unread at the server's end, so only the limit of 200
    // ms, passed as the third argument, ends the call.
    auto r = co_await f.channel->send_service(631, kEmpty, std::chrono::milliseconds(200));
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().display(), "comm error: i/o error: no response within 200 ms");
    EXPECT_FALSE(f.channel->is_ok());
  });
}

// A call given up before its response came (a Publish cancelled by a stop)
// leaves that response on the link; the next call drops it and gets its own.
TEST(Channel, ResponseOfAnAbandonedCallIsDropped) {
  run([&]() -> asio::awaitable<void> {
    auto f = co_await connected();
    asio::steady_timer stop(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    // The first of the two to finish cancels the other, and the index tells which one it was: 1 is
    // the timer. The request has been written by then, as the server reads it from the link just
    // below.
    auto abandoned = co_await (f.channel->send_service(826, kEmpty) || stop.async_wait(asio::use_awaitable));
    EXPECT_EQ(abandoned.index(), 1u);
    auto first = co_await read_raw(*f.server);
    auto serve = [&]() -> asio::awaitable<void> {
      auto second = co_await read_raw(*f.server);
      // The late answer comes in two chunks, so dropping one frame is not enough: everything up to
      // its 'F' has to go.
      core::Bytes both = msg('C', 1, u32_at(first.body, 12), core::Bytes{1});
      auto rest = msg('F', 2, u32_at(first.body, 12), core::Bytes{2});
      both.insert(both.end(), rest.begin(), rest.end());
      // The sequence runs on as 1, 2, 3 over both answers. Dropped chunks still count, or the 3
      // would be checked against the wrong number.
      auto own = msg('F', 3, u32_at(second.body, 12), core::Bytes{3});
      both.insert(both.end(), own.begin(), own.end());
      co_await f.server->write(both);
    };
    auto r = co_await (f.channel->send_service(631, kEmpty) && serve());
    CO_ASSERT(r.has_value());
    EXPECT_EQ(*r, core::Bytes{3});
    EXPECT_TRUE(f.channel->is_ok());
  });
}

TEST(Channel, OpenAndCloseSecureChannel) {
  run([&]() -> asio::awaitable<void> {
    auto f = co_await connected();
    auto serve = [&]() -> asio::awaitable<void> {
      auto opn = co_await read_raw(*f.server);
      EXPECT_EQ(opn.type, "OPN");
      // Follows the OPN field by field: channel id 0 asks for a new channel, then come the policy,
      // a null certificate and a null thumbprint, since nothing is signed or encrypted under the
      // None policy.
      Reader r(opn.body);
      EXPECT_EQ(r.u32(), 0u);
      EXPECT_EQ(r.string(), std::string(kPolicyNoneUri));
      EXPECT_EQ(r.bytestring(), std::nullopt);
      EXPECT_EQ(r.bytestring(), std::nullopt);
      EXPECT_EQ(r.u32(), 1u);  // sequence number
      EXPECT_EQ(r.u32(), 1u);  // request id
      EXPECT_EQ(r.node_id(), NodeId::num(0, 446));
      (void)r.node_id();
      (void)r.i64();
      EXPECT_EQ(r.u32(), 1u);  // request handle
      // The header's channel id differs from the token's: the token's is kept.
      Writer w;
      w.u32(99);
      w.string(kPolicyNoneUri);
      w.null_string();
      w.null_string();
      w.u32(1);
      w.u32(1);
      w.node_id(NodeId::num(0, 449));
      // The response header: time, request handle, service result 0 for Good, no diagnostics, a
      // null string table written as length -1, and an empty extension object of three zero bytes.
      w.i64(0);
      w.u32(1);
      w.u32(0);
      w.u8(0);
      w.i32(-1);
      w.raw(core::Bytes{0, 0, 0});
      // Server protocol version 0, channel id 17 and token id 4. The 17 differs from the 99 in the
      // frame header on purpose.
      for (std::uint32_t v : {0u, 17u, 4u}) w.u32(v);
      w.i64(0);
      // The lifetime the server grants, in milliseconds: one hour. A null server nonce follows it.
      w.u32(3600000);
      w.null_string();
      {
        auto out = frame("OPN", 'F', w.bytes());
        co_await f.server->write(out);
      }
    };
    auto both = co_await (f.channel->open_secure_channel_none() && serve());
    CO_ASSERT(both.has_value());
    EXPECT_EQ(f.channel->secure_channel_id(), 17u);
    EXPECT_EQ(f.channel->token_id(), 4u);
    // No server coroutine is needed: CLO has no answer, so closing just writes the frame, which
    // can still be read from the other end afterwards.
    co_await f.channel->close_secure_channel();
    EXPECT_FALSE(f.channel->is_ok());
    auto clo = co_await read_raw(*f.server);
    EXPECT_EQ(clo.type, "CLO");
    EXPECT_EQ(u32_at(clo.body, 0), 17u);
    // Sequence number and request id both go on from the 1 used by OPN, so CLO has 2 for each.
    EXPECT_EQ(u32_at(clo.body, 8), 2u);
    EXPECT_EQ(u32_at(clo.body, 12), 2u);
    // A CLO on a link that is already down reports nothing.
    co_await f.channel->close_secure_channel();
  });
}

// Wraps service fields in a response with a Good header. The type is the numeric id of the
// response, 634 for Read and 676 for Write in these tests, and fields starts with the count of
// results.
core::Bytes response_body(std::uint32_t type, const core::Bytes& fields) {
  Writer w;
  w.node_id(NodeId::num(0, type));
  w.i64(0);
  w.u32(1);
  w.u32(0);
  w.u8(0);
  w.i32(-1);
  w.raw(core::Bytes{0, 0, 0});
  w.raw(fields);
  return w.take();
}

// A server that answers fewer results than asked: the missing reads fail, and
// so does the write, instead of counting as success.
TEST(Channel, FewerResultsThanRequestsFail) {
  core::Variable a, b;
  a.name = "a";
  a.type_name = "int32";
  a.parameters["NodeId"] = "ns=1;i=1";
  b.name = "b";
  b.type_name = "int32";
  b.parameters["NodeId"] = "ns=1;i=2";
  auto nodes = to_node_var({a, b});
  Writer one_value;
  one_value.i32(1);
  // One value for two nodes: 0x01 says that only a value follows, 0x06 is the type Int32, and then
  // comes 7 in little-endian order.
  one_value.raw(core::Bytes{0x01, 0x06, 0x07, 0x00, 0x00, 0x00});
  Writer one_status;
  one_status.i32(1);
  // A single Good status for two writes, so nothing is known about the second one.
  one_status.u32(0);
  std::vector<core::Bytes> replies{response_body(634, one_value.bytes()), response_body(676, one_status.bytes())};
  std::vector<core::WriteItem> writes{core::WriteItem{"a", core::JsonValue(1)},
                                      core::WriteItem{"b", core::JsonValue(2)}};
  run([&]() -> asio::awaitable<void> {
    auto f = co_await connected();
    // The channel moves into the client and on into the session, while the server end stays in f,
    // which has to outlive both calls below.
    core::Comm& server = *f.server;
    OpcUaClient client;
    client.channel = std::move(f.channel);
    OpcUaSession session(std::move(client), nodes, false, 500, co_await asio::this_coro::executor);
    // Shared by both calls of serve, because the Write answer must have a higher sequence number
    // than the Read answer on the same link.
    std::uint32_t seq = 1;
    auto serve = [&](std::size_t k) -> asio::awaitable<void> {
      auto req = co_await read_raw(server);
      auto out = msg('F', seq++, u32_at(req.body, 12), replies[k]);
      co_await server.write(out);
    };
    auto polled = co_await (session.poll() && serve(0));
    CO_ASSERT(polled.size() == 2);
    EXPECT_TRUE(polled[0].ok);
    EXPECT_EQ(polled[0].value, core::JsonValue(7));
    EXPECT_EQ(polled[1].error, "no value returned by the server");
    auto written = co_await (session.write_pending(writes) && serve(1));
    CO_ASSERT(!written.has_value());
    EXPECT_EQ(written.error().display(), "write \"b\" failed: no result from the server");
    // Only "b" counts as bad: the one status received belongs to "a", as results are matched to
    // requests by position.
    EXPECT_EQ(session.poll_stats().write.bad, 1u);
  });
}

// The engine hands each poll's results back for the next poll to fill in
// place: a variable that turns bad and good again, or whose value changes
// type, shows only what the latest Read returned, never a field of an earlier
// poll. A variable without a node keeps its own text throughout.
TEST(Channel, ResultsFilledInPlaceShowOnlyTheLatestRead) {
  std::vector<core::Variable> vars(3);
  // The names are a, b and c. Only a and c get a NodeId below, so b sits between them and shows
  // whether results are placed by variable and not by their position in the answer.
  for (std::size_t i = 0; i < vars.size(); ++i) vars[i].name = std::string(1, static_cast<char>('a' + i));
  vars[0].parameters["NodeId"] = "ns=1;i=1";
  vars[2].parameters["NodeId"] = "ns=1;i=2";
  auto nodes = to_node_var(vars);
  // The reason recorded when the nodes were built; every poll has to report it again unchanged.
  const std::string no_node = nodes[1].error;
  ASSERT_FALSE(no_node.empty());
  auto good_int = [](std::int32_t v) {
    Writer w;
    w.u8(0x01);
    w.u8(0x06);
    w.i32(v);
    return w.take();
  };
  auto good_text = [](std::string_view v) {
    Writer w;
    w.u8(0x01);
    w.u8(0x0C);
    w.string(v);
    return w.take();
  };
  auto bad = [](std::uint32_t status) {
    Writer w;
    // 0x02 says that a status code follows and no value, so the bad answer contains nothing to
    // overwrite an older value with.
    w.u8(0x02);
    w.u32(status);
    return w.take();
  };
  // What the server answers for (a, c) in each poll; an empty answer is a value not sent.
  struct Poll {
    core::Bytes a, c;
    const char* a_error;  // the text expected for a, or none when a reads good
    // A null value is expected whenever the read is bad or missing, so the value of the poll
    // before must have been cleared and not only marked as bad.
    core::JsonValue a_value;
    const char* c_error;
    core::JsonValue c_value;
  };
  // The rows step through the changes of state: a goes from number to error, to text, to number,
  // while c goes from text to missing, to number, to error. The long text leaves a string behind
  // that the next number must replace.
  const std::vector<Poll> polls{
      {good_int(7), good_text("x"), nullptr, 7, nullptr, "x"},
      {bad(0x80340000), {}, "BadNodeIdUnknown", nullptr, "no value returned by the server", nullptr},
      {good_text("long enough to need a heap buffer"), good_int(-1), nullptr, "long enough to need a heap buffer",
       nullptr, -1},
      {good_int(8), bad(0x803B0000), nullptr, 8, "BadNotWritable", nullptr},
  };
  run([&]() -> asio::awaitable<void> {
    auto f = co_await connected();
    core::Comm& server = *f.server;
    OpcUaClient client;
    client.channel = std::move(f.channel);
    OpcUaSession session(std::move(client), nodes, false, 500, co_await asio::this_coro::executor);
    std::uint32_t seq = 1;
    for (std::size_t p = 0; p < polls.size(); ++p) {
      const Poll& poll = polls[p];
      auto serve = [&]() -> asio::awaitable<void> {
        auto req = co_await read_raw(server);
        Writer values;
        // The count has to match what is sent: if c is empty, raw adds nothing for it and only the
        // value for a is announced.
        values.i32(poll.c.empty() ? 1 : 2);
        values.raw(poll.a);
        values.raw(poll.c);
        auto out = msg('F', seq++, u32_at(req.body, 12), response_body(634, values.bytes()));
        co_await server.write(out);
      };
      auto polled = co_await (session.poll() && serve());
      CO_ASSERT(polled.size() == 3);
      const std::tuple<std::size_t, const char*, const core::JsonValue*> expected[] = {
          {0, poll.a_error, &poll.a_value}, {2, poll.c_error, &poll.c_value}};
      for (auto [i, error, value] : expected) {
        EXPECT_EQ(polled[i].name_text(), vars[i].name) << "poll " << p;
        EXPECT_EQ(polled[i].ok, error == nullptr) << "poll " << p << ", " << vars[i].name;
        EXPECT_EQ(polled[i].error, error ? error : "") << "poll " << p << ", " << vars[i].name;
        EXPECT_EQ(polled[i].value, *value) << "poll " << p << ", " << vars[i].name;
        EXPECT_FALSE(polled[i].repeated);
      }
      EXPECT_FALSE(polled[1].ok);
      EXPECT_EQ(polled[1].error, no_node);
      // This hands the storage back. Without it each poll would start from new results and the
      // test would not see a field left over from an earlier one.
      session.reuse_values(std::move(polled));
    }
  });
}

// More variables than one chunk of the server's buffer holds: the Read goes
// out as several requests, each within the buffer, the next one sent before
// the answer to the one before has come. Answers may come in any order and
// each value still lands on its own node; an answer short of one value leaves
// only that node without one.
TEST(Channel, ReadOfManyNodesIsSplitToFitTheServerBuffer) {
  constexpr std::uint32_t kNodes = 1000;
  std::vector<core::Variable> vars(kNodes);
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    vars[i].name = "v" + std::to_string(i);
    vars[i].type_name = "int32";
    // The numeric id equals the index, so the server can answer each node with its own id and a
    // value on the wrong node shows at once.
    vars[i].parameters["NodeId"] = "ns=1;i=" + std::to_string(i);
  }
  auto nodes = to_node_var(vars);
  run([&]() -> asio::awaitable<void> {
    auto f = co_await connected(8192, 8192);
    core::Comm& server = *f.server;
    OpcUaClient client;
    client.channel = std::move(f.channel);
    OpcUaSession session(std::move(client), nodes, false, 500, co_await asio::this_coro::executor);
    std::uint32_t short_node = 0;
    auto serve = [&]() -> asio::awaitable<void> {
      // Two requests at a time, answered last first; the second answer lacks its last value.
      std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> requests;
      std::uint32_t asked = 0, seq = 1;
      std::size_t answered = 0;
      while (asked < kNodes) {
        auto req = co_await read_raw(server);
        EXPECT_LE(req.body.size() + 8, 8192u);
        // Skips the channel id, token id, sequence number and request id, 4 bytes each, to reach
        // the type id of the request.
        Reader r(std::span<const std::uint8_t>(req.body).subspan(16));
        EXPECT_EQ(r.node_id(), NodeId::num(0, 631));
        (void)r.node_id();
        // Time 8, handle 4, diagnostics 4, null audit id 4, timeout 4 and an empty extension
        // object 3: 27 bytes in all.
        r.take(8 + 4 + 4 + 4 + 4 + 3);  // the rest of the request header
        (void)r.f64();
        (void)r.u32();
        std::vector<std::uint32_t> ids(r.count(1));
        for (auto& id : ids) {
          id = r.node_id().numeric;
          // After the node id come the attribute id, a null index range and an empty data encoding
          // of 2 + 4 bytes.
          r.take(4 + 4 + 6);
        }
        EXPECT_EQ(r.remaining(), 0u);
        asked += static_cast<std::uint32_t>(ids.size());
        requests.emplace_back(u32_at(req.body, 12), std::move(ids));
        // Holds back the answer to an odd request until the next one has arrived. A client that
        // waited for each answer before sending on would hang here. Once all nodes are asked for,
        // a single request left over is answered alone.
        if (requests.size() % 2 != 0 && asked < kNodes) continue;
        core::Bytes all;
        // Counts down from the newest request to the first unanswered one: requests 0 and 1 are
        // answered as 1, 0 and the next pair as 3, 2.
        for (std::size_t k = requests.size(); k-- > answered;) {
          const auto& [request_id, in_request] = requests[k];
          // The second request gets one value too few. Its last node is noted for the check after
          // the poll, as how many nodes go into a request is up to the client.
          if (k == 1) short_node = in_request.back();
          const std::size_t values_sent = k == 1 ? in_request.size() - 1 : in_request.size();
          Writer values;
          values.i32(static_cast<std::int32_t>(values_sent));
          for (std::size_t i = 0; i < values_sent; ++i) {
            values.u8(0x01);
            values.u8(0x06);
            values.u32(in_request[i]);
          }
          // Sequence numbers follow the order of sending, whatever the request ids are; only the
          // ids are out of order.
          auto out = msg('F', seq++, request_id, response_body(634, values.bytes()));
          all.insert(all.end(), out.begin(), out.end());
        }
        answered = requests.size();
        co_await server.write(all);
      }
      // A node takes at least 18 bytes, 4 for its id in namespace 1 and 14 after it. 1000 nodes
      // need 18000 bytes, more than two buffers of 8192, so a second round of answers does take
      // place.
      EXPECT_GT(requests.size(), 2u);
    };
    auto polled = co_await (session.poll() && serve());
    CO_ASSERT(polled.size() == kNodes);
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      if (i == short_node) {
        EXPECT_EQ(polled[i].error, "no value returned by the server");
        continue;
      }
      EXPECT_TRUE(polled[i].ok) << i << ": " << polled[i].error;
      EXPECT_EQ(polled[i].value, core::JsonValue(i)) << i;
    }
    // Neither the swapped answers nor the missing value count as a fault of the link.
    EXPECT_TRUE(session.is_ok());
  });
}

}  // namespace
}  // namespace korvidane::io::opcua
