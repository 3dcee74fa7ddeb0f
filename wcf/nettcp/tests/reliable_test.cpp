// The reliable session against a scripted server: message numbers, what is
// acknowledged and skipped, faults, a silent server, and the close.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/steady_timer.hpp>

#include "tests/support/run.hpp"
#include "wcf/nettcp/framing.hpp"
#include "wcf/nettcp/messages.hpp"
#include "wcf/nettcp/service_client.hpp"
#include "wcf/nettcp/tests/script_peer.hpp"
#include "core/coroutine_frames.hpp"

// Each session test runs a scripted server and a client coroutine on one io_context, joined by a
// loopback socket, and compares what both sides saw. The exchange helper sets this up: it accepts,
// passes the preamble, connects the client and holds the test until the script has ended. Scripts
// store received messages in locals of the test, which are checked only after exchange returns.
// Because receive takes the next message of whatever kind, a script must list its reads in the
// exact order the client writes. Endpoint URIs and received ranges are tested directly, without a
// socket.
KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::wcf {
namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using testing::Bytes;
using testing::Peer;
using testing::ScriptServer;

std::string text_of(const XmlEvents& events, std::string_view name) {
  return element_text_by_name(events, name).value_or("<none>");
}

// Joins attributes in document order, so two ranges 1-1 and 3-3 give "Lower=1 Upper=1 Lower=3
// Upper=3 " with a trailing space. Any attribute besides mustUnderstand would show up too and
// break the comparison.
std::string ranges_of(const XmlEvents& events) {
  std::string out;
  for (const auto& e : events)
    if (e.kind == XmlEvent::Kind::Attribute && e.name != "mustUnderstand") out += e.name + "=" + e.value + " ";
  return out;
}

// The first limit bounds a call and is the 400 ms quoted in the timeout errors below; the second
// bounds the wait in close.
ClientLimits quick() { return {std::chrono::milliseconds(400), std::chrono::milliseconds(200)}; }

using Script = std::function<awaitable<void>(Peer&)>;
using Client = std::function<awaitable<void>(TesselClient&)>;

// The server listens before the client connects, since its constructor opens the acceptor. Script
// and client take turns on the same io_context, so neither may block the thread; they wait only
// through co_await.
void exchange(Script script, Client client, ClientLimits limits = quick()) {
  boost::asio::io_context io;
  ScriptServer server(io, [&](tcp::socket& s) -> awaitable<void> {
    Peer peer(s);
    if (!co_await peer.preamble()) co_return;
    co_await script(peer);
  });
  korvidane::testing::run(io, [&]() -> awaitable<void> {
    auto c = co_await TesselClient::connect("127.0.0.1", server.port(), "svc/path", false, limits);
    CO_ASSERT(c.has_value());
    co_await client(*c);
    // Let the script see what the client sent last.
    boost::asio::steady_timer t(io);
    // The tests read the script's results as soon as exchange returns, so the script must be done
    // by then. Each timer wait gives the io_context a chance to run it. The loop has no limit of
    // its own, so every script has to return.
    while (!server.finished()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }());
}

TEST(ReliableSession, NumbersAcknowledgementsAndClose) {
  std::vector<XmlEvents> seen;
  std::string offer;
  exchange(
      [&](Peer& p) -> awaitable<void> {
        // Two sequences are in play: requests travel in "seq-1", named by the server, and replies
        // in the one the client offered, whose id is kept here.
        offer = co_await p.create_sequence();
        seen.push_back(co_await p.receive());  // request 1
        co_await p.send(Peer::control("http://schemas.xmlsoap.org/ws/2005/02/rm/AckRequested", offer));
        co_await p.send(Peer::reply(offer, "1", "one"));
        seen.push_back(co_await p.receive());  // ack 1
        seen.push_back(co_await p.receive());  // request 2
        // Four messages now reach the second call, and only the last may become its result. This
        // acknowledgement of the client's own sequence is passed over without a reply.
        co_await p.send(Peer::control(kSequenceAcknowledgementAction, "seq-1"));
        // Number 1 was already taken, so its new text must not surface as a result, yet it is
        // acknowledged again.
        co_await p.send(Peer::reply(offer, "1", "repeat"));
        // Number 9 belongs to the wrong sequence. It must be neither returned nor recorded, and so
        // no later range contains 9.
        co_await p.send(Peer::reply("seq-1", "9", "our own sequence"));
        co_await p.send(Peer::reply(offer, "3", "three"));
        seen.push_back(co_await p.receive());  // ack of the repeat
        seen.push_back(co_await p.receive());  // ack 1, 3
        seen.push_back(co_await p.receive());  // TerminateSequence
        // The action has nothing to do with termination; close has to finish whatever the answer
        // says.
        co_await p.send(Peer::control("urn:whatever", offer));
        seen.push_back(co_await p.receive());  // End
      },
      [&](TesselClient& c) -> awaitable<void> {
        const Bytes body{0x40, 0x01, 'x', 0x01};
        auto r1 = co_await c.call("urn:op", body);
        CO_ASSERT(r1.has_value());
        EXPECT_EQ(text_of(r1->events, "Result"), "one");
        auto r2 = co_await c.call("urn:op", body);
        CO_ASSERT(r2.has_value());
        EXPECT_EQ(text_of(r2->events, "Result"), "three");
        co_await c.close();
        // After close the call must fail on the client's side, as the script has no read left for
        // another request.
        auto r3 = co_await c.call("urn:op", body);
        CO_ASSERT(!r3.has_value());
        EXPECT_EQ(r3.error().display(), "Reliable Session Error: No active WS-RM sequence");
      });
  // Request 1, ack, request 2, two acks, TerminateSequence and End make seven. A wrong count stops
  // the test before the indexing below.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(text_of(seen[0], "MessageNumber"), "1");
  EXPECT_EQ(text_of(seen[0], "Identifier"), "seq-1");
  // The system picks the port, so only the text on either side of it is compared.
  EXPECT_TRUE(text_of(seen[0], "To").starts_with("net.tcp://127.0.0.1:"));
  EXPECT_TRUE(text_of(seen[0], "To").ends_with("/svc/path"));
  // The AckRequested before any reply is answered with nothing, so the first
  // acknowledgement is the one of reply 1.
  EXPECT_EQ(text_of(seen[1], "Action"), kSequenceAcknowledgementAction);
  EXPECT_EQ(text_of(seen[1], "Identifier"), offer);
  EXPECT_EQ(ranges_of(seen[1]), "Lower=1 Upper=1 ");
  EXPECT_EQ(text_of(seen[2], "MessageNumber"), "2");
  EXPECT_EQ(ranges_of(seen[3]), "Lower=1 Upper=1 ");                  // the repeat acknowledged, skipped
  EXPECT_EQ(ranges_of(seen[4]), "Lower=1 Upper=1 Lower=3 Upper=3 ");  // 2 was never received
  EXPECT_EQ(text_of(seen[5], "Action"), kTerminateSequenceAction);
  EXPECT_EQ(text_of(seen[5], "Identifier"), "seq-1");
  EXPECT_TRUE(seen[6].empty());  // End, after the answer to TerminateSequence was read
}

TEST(ReliableSession, RepliesWithoutUsableNumbersAreTakenWithoutAcknowledgement) {
  // A leading space, a sign, a letter and 2^64, which is one more than 64 bits can hold: none is a
  // usable message number, but the reply must still reach the caller.
  for (std::string number : {" 2", "-2", "x", "18446744073709551616"}) {
    std::vector<XmlEvents> seen;
    exchange(
        [&](Peer& p) -> awaitable<void> {
          auto offer = co_await p.create_sequence();
          co_await p.receive();
          co_await p.send(Peer::reply(offer, number, "taken"));
          seen.push_back(co_await p.receive());  // next request, not an ack
          // With the number and action both empty, reply writes neither a Sequence header nor an
          // Action.
          co_await p.send(Peer::reply("", "", "no header", ""));
          seen.push_back(co_await p.receive());
        },
        [&](TesselClient& c) -> awaitable<void> {
          const Bytes body{0x40, 0x01, 'x', 0x01};
          auto r = co_await c.call("urn:op", body);
          CO_ASSERT(r.has_value());
          EXPECT_EQ(text_of(r->events, "Result"), "taken");
          r = co_await c.call("urn:op", body);
          CO_ASSERT(r.has_value());
          EXPECT_EQ(text_of(r->events, "Result"), "no header");
          co_await c.close();
        });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(text_of(seen[0], "MessageNumber"), "2") << number;
    EXPECT_EQ(text_of(seen[1], "Action"), kTerminateSequenceAction);
  }
}

TEST(ReliableSession, FaultsAreErrorsWithCodeAndReason) {
  struct Case {
    Bytes fault;
    std::string error;
    bool sequence_fault;
  };
  // The subcode decides the kind of error: UnknownSequence makes it a reliable session error,
  // while a fault without a subcode is reported as an XML error and leaves out the slash after the
  // code.
  const std::vector<Case> cases = {
      {Peer::fault("s:Sender", "r:UnknownSequence", "The sequence is not known."),
       "Reliable Session Error: SOAP fault s:Sender/r:UnknownSequence: The sequence is not known.", true},
      {Peer::fault("s:Receiver", "", "Object reference not set."),
       "XML Error: SOAP fault s:Receiver: Object reference not set.", false},
  };
  for (const auto& c : cases) {
    exchange(
        [&](Peer& p) -> awaitable<void> {
          co_await p.create_sequence();
          co_await p.receive();
          co_await p.send(c.fault);
          // Takes whatever close sends first; its content is not checked here.
          co_await p.receive();
        },
        [&](TesselClient& client) -> awaitable<void> {
          const Bytes body{0x40, 0x01, 'x', 0x01};
          auto r = co_await client.call("urn:op", body);
          CO_ASSERT(!r.has_value());
          EXPECT_EQ(r.error().display(), c.error);
          EXPECT_TRUE(r.error().is_fault());
          EXPECT_EQ(r.error().is_sequence_fault(), c.sequence_fault);
          co_await client.close();
        });
  }
}

TEST(ReliableSession, SilentServerFailsTheCallAndCloseIsQuick) {
  exchange(
      [&](Peer& p) -> awaitable<void> {
        co_await p.create_sequence();
        co_await p.receive();
        co_await p.receive();  // the client gives up and closes
      },
      [&](TesselClient& c) -> awaitable<void> {
        const Bytes body{0x40, 0x01, 'x', 0x01};
        auto r = co_await c.call("urn:op", body);
        CO_ASSERT(!r.has_value());
        // Not one byte of a reply arrived, so the error speaks of missing data; the trickled reply
        // further down gets a different text.
        EXPECT_EQ(r.error().display(), "IO Error: no data from the server for 400 ms");
        co_await c.close();
      });
  // A server that never answers TerminateSequence costs close only its short wait.
  const auto start = std::chrono::steady_clock::now();
  exchange(
      [&](Peer& p) -> awaitable<void> {
        co_await p.create_sequence();
        co_await p.receive();
        co_await p.receive();
      },
      [&](TesselClient& c) -> awaitable<void> { co_await c.close(); },
      {std::chrono::milliseconds(5000), std::chrono::milliseconds(100)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A server that trickles its reply a byte at a time is never silent for the
// limit, yet the call ends at that limit all the same, and the link with it.
TEST(ReliableSession, TrickledReplyFailsAtTheCallsTotalLimit) {
  exchange(
      [&](Peer& p) -> awaitable<void> {
        co_await p.create_sequence();
        co_await p.receive();
        // The whole record is framed first and then written to the raw socket, because Peer::send
        // would deliver it in one piece.
        const Bytes reply = sized_envelope_bytes(Peer::reply("", "", "late"));
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        // Gaps of 100 ms stay below the 400 ms limit for silence, but only about five bytes are
        // out when the total limit strikes, far short of a full reply.
        for (std::uint8_t byte : reply) {
          auto [ec, n] = co_await boost::asio::async_write(p.socket(), boost::asio::buffer(&byte, 1),
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
          // The write fails once the client has dropped the link, which ends the script early
          // instead of pacing out the rest.
          if (ec) co_return;
          t.expires_after(std::chrono::milliseconds(100));
          co_await t.async_wait(boost::asio::use_awaitable);
        }
      },
      [&](TesselClient& c) -> awaitable<void> {
        const Bytes body{0x40, 0x01, 'x', 0x01};
        auto r = co_await c.call("urn:op", body);
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().display(), "IO Error: no complete reply from the server within 400 ms");
        co_await c.close();
      });
}

// Covers three stages of connecting, and the error text begins with the stage that failed:
// create_sequence, connect or resolve.
TEST(ReliableSession, ConnectErrors) {
  boost::asio::io_context io;
  // CreateSequence answered by a fault without Identifier.
  ScriptServer server(io, [&](tcp::socket& s) -> awaitable<void> {
    Peer p(s);
    co_await p.preamble();
    co_await p.receive();
    co_await p.send(Peer::reply("", "", "no identifier", "urn:x"));
    // Keeps the socket open until the client gives up; returning at once would close it.
    co_await p.receive();
  });
  korvidane::testing::run(io, [&]() -> awaitable<void> {
    auto c = co_await TesselClient::connect("127.0.0.1", server.port(), "svc", false, quick());
    CO_ASSERT(!c.has_value());
    EXPECT_EQ(c.error(), "create_sequence net.tcp://127.0.0.1:" + std::to_string(server.port()) +
                             "/svc: Reliable Session Error: CreateSequenceResponse missing Identifier element");
    // Nothing listens on a port we just closed.
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // The port must be read before the close, since a closed acceptor has no local endpoint.
    const auto port = a.local_endpoint().port();
    a.close();
    auto d = co_await TesselClient::connect("127.0.0.1", port, "svc", false, quick());
    CO_ASSERT(!d.has_value());
    EXPECT_EQ(d.error(), "connect net.tcp://127.0.0.1:" + std::to_string(port) + "/svc: IO Error: Connection refused");
    // The .invalid domain is reserved and never resolves. The resolver's own wording varies, so
    // only the prefix is compared.
    auto e = co_await TesselClient::connect("no-such-host.invalid", 808, "svc", true, quick());
    CO_ASSERT(!e.has_value());
    EXPECT_TRUE(e.error().starts_with("resolve no-such-host.invalid:808: ")) << e.error();
  }());
}

TEST(ReliableSession, EndpointUris) {
  EXPECT_EQ(endpoint_uri("host", 808, "a/b", true), "net.tcp://host/a/b");
  EXPECT_EQ(endpoint_uri("host", 8080, "a/b", false), "net.tcp://host:8080/a/b");
  // An IPv6 address needs brackets, or its colons would run into the one before the port.
  EXPECT_EQ(endpoint_uri("::1", 9000, "a", false), "net.tcp://[::1]:9000/a");
  const auto id = new_message_id();
  // Nine characters of prefix and 36 of UUID make 45. The version digit is at offset 14 of the
  // UUID, hence index 23, and 4 marks a random one.
  ASSERT_EQ(id.size(), 45u);
  EXPECT_EQ(id.substr(0, 9), "urn:uuid:");
  EXPECT_EQ(id[23], '4');
  EXPECT_NE(id, new_message_id());
}

TEST(ReliableSession, ReceivedRanges) {
  ReliableSession s;
  // After 1, 3 and 5, the numbers 4 and 2 close the gaps, leaving one range 1-5; 9 stands apart.
  for (std::uint64_t m : {1, 3, 5, 4, 2, 9}) EXPECT_TRUE(s.record_received(m)) << m;
  // A repeat is refused and must leave the ranges as they were, which the next check confirms.
  EXPECT_FALSE(s.record_received(3));
  EXPECT_EQ(s.received, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 5}, {9, 9}}));
  EXPECT_EQ(s.highest_received, 9u);
}

TEST(ReliableSession, WireTrace) {
  ::setenv("TESSEL_WIRE", "", 1);
  ::testing::internal::CaptureStderr();
  exchange(
      [&](Peer& p) -> awaitable<void> {
        auto offer = co_await p.create_sequence();
        co_await p.receive();
        co_await p.send(Peer::reply(offer, "1", "ok"));
        co_await p.receive();
        co_await p.receive();
      },
      [&](TesselClient& c) -> awaitable<void> {
        NbfxWriter w;
        w.write_short_element("Op");
        // The quotes are there to show that the trace escapes text.
        w.write_text_end("say \"hi\"");
        const auto body = w.take();
        co_await c.call("urn:op", body);
        co_await c.close();
      });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TESSEL_WIRE");
  EXPECT_NE(
      err.find(
          "[TESSEL_WIRE] REQ seq=seq-1 num=1 elems=[\"Envelope\", \"Header\", \"Action\", \"MessageID\", "
          "\"ReplyTo\", \"Address\", \"To\", \"Sequence\", \"Identifier\", \"MessageNumber\", \"Body\", \"Op\"]\n"),
      std::string::npos)
      << err;
  // Only the start and end of the text list are matched, because the message id between them
  // differs on every run.
  EXPECT_NE(err.find("[TESSEL_WIRE] REQ text=[\"urn:op\", "), std::string::npos) << err;
  EXPECT_NE(err.find("\"say \\\"hi\\\"\"]\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace korvidane::wcf

KV_COROUTINE_FRAMES_END
