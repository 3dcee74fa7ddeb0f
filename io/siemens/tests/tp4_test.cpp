// Class 4 on raw Ethernet: the TPDU codec, the settings, the client's
// exchanges and the simulated controller's loop, frame by frame over an
// in-process datagram pair.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "io/siemens/server.hpp"
#include "io/siemens/session.hpp"
#include "io/siemens/tests/datagram_pair.hpp"
#include "io/siemens/tests/fixture.hpp"
#include "io/siemens/tests/hex.hpp"
#include "io/siemens/tp4.hpp"
#include "core/coroutine_frames.hpp"

// Checks the Class 4 code first on plain bytes and then in conversation, with the test playing the
// opposite station. Two mailboxes form the wire: a Station reads one and writes to the other, and
// other_end() hands the same pair, swapped, to the client or server under test. Both directions
// number their DTs from 0 after a connect, and an AK names the next number expected, not the last
// one received. The steps inside a conversation build on these counters, so adding or removing a
// DT shifts the numbers that come after it.
KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::siemens {
namespace {

namespace asio = boost::asio;
using test::hex;
using test::to_hex;

// Empty settings must give a complete request. The last two bytes are the checksum value; they are
// left out of the hex comparison and verified by calculation instead.
TEST(Tp4Codec, DefaultConnectionRequest) {
  auto s = tp4_settings(core::JsonValue::object(), core::JsonValue::object());
  ASSERT_TRUE(s);
  // The source reference is made from the first two bytes of the source TSAP, so the default TSAP
  // 01 00 also appears as reference 01 00 right after the zero destination reference.
  Bytes cr = tp4_connection_request({s->src_tsap[0], s->src_tsap[1]}, 1, s->src_tsap, s->dst_tsap);
  ASSERT_EQ(cr.size(), 32u);
  EXPECT_EQ(to_hex(Bytes(cr.begin(), cr.end() - 2)),
            "1F E1 00 00 01 00 42 C0 01 0A C2 02 01 00 C1 02 01 00 C6 01 02 C4 01 01 87 02 00 00 C3 02");
  EXPECT_TRUE(tp4_checksum_ok(cr));
  const Bytes framed = llc_encode(cr);
  // The LLC wrapping puts four bytes in front; the fifth, 1F, is already the TPDU's own length
  // byte, which counts the 31 bytes after it.
  EXPECT_EQ(to_hex(Bytes(framed.begin(), framed.begin() + 5)), "FE FE 03 00 1F");
  auto decoded = Tp4Pdu::decode(cr);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, Tp4Pdu::Kind::ConnectionRequest);
  EXPECT_EQ(decoded->parameters.size(), 7u);
  // The high digit is the transport class, 4, and the low digit 2 selects the extended formats,
  // which is why the DTs and AKs in these tests carry four-byte numbers.
  EXPECT_EQ(decoded->class_options, 0x42);
}

TEST(Tp4Codec, TsapMacAndSettings) {
  // Four hex digits, in either case and with blanks around them, become two bytes. ABC consists of
  // hex digits too, but their number is odd, so it is taken as three characters.
  EXPECT_EQ(to_hex(parse_tsap("0100")), "01 00");
  EXPECT_EQ(to_hex(parse_tsap(" 0a02 ")), "0A 02");
  EXPECT_EQ(to_hex(parse_tsap("ABC")), "41 42 43");
  EXPECT_EQ(to_hex(parse_tsap("")), "01 00");
  // The result is capped at 20 bytes: 44 digits would make 22 bytes as hex and 44 as text.
  EXPECT_EQ(parse_tsap(std::string(44, '1')).size(), 20u);

  // Both dashes and colons separate the bytes. The two errors tell a wrong number of bytes from a
  // byte that is not hex.
  EXPECT_EQ(*parse_mac_text("02-00-00-0A-0b-01"), (core::MacAddress{2, 0, 0, 0x0A, 0x0B, 1}));
  EXPECT_EQ(parse_mac_text("02:00:00:0a:0b").error().to_string(),
            "protocol error: invalid MAC address: '02:00:00:0a:0b'");
  EXPECT_EQ(parse_mac_text("02:00:zz:0a:0b:01").error().to_string(),
            "protocol error: invalid MAC byte 'zz' in '02:00:zz:0a:0b:01'");

  // Out-of-range numbers are raised to the lowest usable value and not refused: a timeout of 0
  // becomes 1 ms and -3 retries become 0. A bad MAC address, in contrast, fails the settings as a
  // whole.
  auto s = tp4_settings(core::JsonValue{{"sourceTsap", "ABC"}, {"timeoutMs", 0}, {"retries", -3}},
                        core::JsonValue{{"mac", "02:00:00:00:0b:01"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->timeout, std::chrono::milliseconds(1));
  EXPECT_EQ(s->retries, 0u);
  EXPECT_FALSE(tp4_settings(core::JsonValue::object(), core::JsonValue{{"mac", "bad"}}));
}

TEST(Tp4Codec, DecodesKinds) {
  // After the length byte, the DT code and the destination reference comes a four-byte field: its
  // top bit is the end mark and the other 31 bits are the number. So 80 00 00 05 is DT 5, the last
  // of its message.
  auto dt = Tp4Pdu::decode(hex("07 F0 01 00 80 00 00 05 32 01"));
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->kind, Tp4Pdu::Kind::Data);
  EXPECT_TRUE(dt->end_mark);
  EXPECT_EQ(dt->number, 5u);
  EXPECT_EQ(to_hex(dt->data), "32 01");
  EXPECT_EQ(to_hex(Tp4Pdu::encode_dt({1, 0}, 5, true, hex("32 01"))), "07 F0 01 00 80 00 00 05 32 01");

  // The number given has its top bit set, and that bit must not survive as part of the number:
  // 0x80000002 comes back as 2.
  auto ak = Tp4Pdu::decode(Tp4Pdu::encode_ak({0x41, 0x42}, 0x80000002, 3));
  ASSERT_TRUE(ak);
  EXPECT_EQ(ak->kind, Tp4Pdu::Kind::Ack);
  EXPECT_EQ(ak->number, 2u);
  EXPECT_EQ(ak->credit, 3);

  EXPECT_EQ(Tp4Pdu::decode(hex("06 80 00 01 01 00 00 00"))->kind, Tp4Pdu::Kind::DisconnectRequest);
  // An unknown code is still a successful decode, of kind Other; failure is kept for frames whose
  // lengths do not add up, like the three that follow.
  EXPECT_EQ(Tp4Pdu::decode(hex("02 20 00"))->kind, Tp4Pdu::Kind::Other);
  EXPECT_FALSE(Tp4Pdu::decode(hex("09 F0 00")));        // LI past the end
  EXPECT_FALSE(Tp4Pdu::decode(hex("03 60 00 00 00")));  // AK header too short
  EXPECT_FALSE(Tp4Pdu::decode(hex("00 F0")));

  // The second address byte may be FF as well as FE, since its lowest bit only tells a response
  // from a command. A header with nothing after it and a frame for other addresses are turned
  // down.
  EXPECT_EQ(to_hex(*llc_decode(hex("FE FF 03 00 01"))), "01");
  EXPECT_FALSE(llc_decode(hex("FE FE 03 00")));
  EXPECT_FALSE(llc_decode(hex("AA AA 03 00 01")));
}

// The scripted end of the pair: reads and writes LLC-wrapped TPDUs.
struct Station {
  // What this station receives, while `theirs` is what the other side receives. Both are shared,
  // because the end handed to the code under test keeps using them.
  std::shared_ptr<test::Mailbox> mine = std::make_shared<test::Mailbox>();
  std::shared_ptr<test::Mailbox> theirs = std::make_shared<test::Mailbox>();
  core::MacAddress own{2, 0, 0, 0, 0x0b, 1};
  core::MacAddress other{2, 0, 0, 0, 0x0a, 1};
  // Has to stay below the address and the mailboxes: members are initialised in the order of
  // declaration, and this one is built from them.
  test::PairEnd end{own, mine, theirs};

  // The same two mailboxes in swapped order, so that what one end sends the other one reads.
  std::unique_ptr<test::PairEnd> other_end() { return std::make_unique<test::PairEnd>(other, theirs, mine); }

  // Gives nullopt for a timeout, a receive error, a frame without the expected LLC header and a
  // TPDU that does not decode. A check that nothing comes therefore relies on the wait running out
  // and cannot tell these cases apart.
  asio::awaitable<std::optional<Tp4Pdu>> next(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    Bytes buf(9216);
    auto r = co_await end.recv_from(buf, wait);
    if (!r || !*r) co_return std::nullopt;
    auto tpdu = llc_decode(std::span(buf).first((*r)->size));
    if (!tpdu) co_return std::nullopt;
    co_return Tp4Pdu::decode(*tpdu);
  }
  asio::awaitable<void> send(Bytes tpdu, std::optional<core::MacAddress> from = std::nullopt) {
    if (from) {
      // The other end reads `theirs`.
      theirs->frames.emplace_back(*from, llc_encode(tpdu));
      co_return;
    }
    co_await end.send_to(llc_encode(tpdu), core::DatagramEndpoint(other));
  }
};

Bytes cc_for(const Tp4Pdu& cr) {
  // The smallest confirm there is: the length 6, the CC code with credit 1, the client's reference
  // taken from its request, this station's reference 33 44 and class 4 with extended formats. It
  // has no parameters and no checksum, so the client must do without them.
  Bytes cc{0x06, 0xD1, cr.src_ref[0], cr.src_ref[1], 0x33, 0x44, 0x42};
  return cc;
}

Bytes setup_reply_payload(std::uint16_t ref) {
  S7Packet p;
  p.type = S7Rosctr::AckData;
  p.pdu_ref = ref;
  p.parameter = encode_setup_param(3, 3, 960);
  return p.encode();
}

TEST(Tp4Client, ExchangeNumbersRepeatsAndSegments) {
  test::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Station plc;
    Tp4Settings settings;
    settings.peer = plc.own;
    // Long enough that the client does not repeat a frame while the script below runs; an extra DT
    // would be read where an AK is expected.
    settings.timeout = std::chrono::milliseconds(500);
    auto connecting = test::start(ex, connect_s7_dlc(plc.other_end(), settings));
    auto cr = co_await plc.next();
    CO_ASSERT(cr && cr->kind == Tp4Pdu::Kind::ConnectionRequest);
    co_await plc.send(cc_for(*cr));
    auto setup = co_await plc.next();
    CO_ASSERT(setup && setup->kind == Tp4Pdu::Kind::Data);
    EXPECT_EQ(setup->number, 0u);
    // The client has to address its DTs to the reference it learned from the confirm.
    EXPECT_EQ(setup->dst_ref, (Tp4Ref{0x33, 0x44}));
    // The reply comes in two DTs; an AK and a DT of a foreign station in between change nothing.
    Bytes reply = setup_reply_payload(1);
    // Carries credit 7, which the client must remember even though the AK itself completes
    // nothing; it is checked after the connect.
    co_await plc.send(Tp4Pdu::encode_ak({1, 0}, 1, 7));
    co_await plc.send(Tp4Pdu::encode_dt({1, 0}, 0, false, std::span(reply).first(5)));
    auto ak1 = co_await plc.next();
    CO_ASSERT(ak1 && ak1->kind == Tp4Pdu::Kind::Ack);
    EXPECT_EQ(ak1->number, 1u);
    // Has the right number, the end mark and valid content, so only the sender's address gives it
    // away. Were it accepted, the connect would finish here and the next AK would say 2, not 1.
    co_await plc.send(Tp4Pdu::encode_dt({1, 0}, 1, true, std::span(reply).subspan(5)),
                      core::MacAddress{2, 9, 9, 9, 9, 9});
    // A repeat of DT 0, even with the end mark, is acknowledged again and completes nothing.
    co_await plc.send(Tp4Pdu::encode_dt({1, 0}, 0, true, std::span(reply).first(5)));
    auto ak_again = co_await plc.next();
    CO_ASSERT(ak_again && ak_again->kind == Tp4Pdu::Kind::Ack);
    EXPECT_EQ(ak_again->number, 1u);
    co_await plc.send(Tp4Pdu::encode_dt({1, 0}, 1, true, std::span(reply).subspan(5)));
    auto ak2 = co_await plc.next();
    CO_ASSERT(ak2 && ak2->kind == Tp4Pdu::Kind::Ack);
    EXPECT_EQ(ak2->number, 2u);
    auto link = co_await connecting.get();
    CO_ASSERT(link.has_value());
    EXPECT_EQ((*link)->pdu_length(), 960);
    EXPECT_EQ((*link)->peer_credit(), 7);

    // A disconnect while waiting ends the link.
    std::vector<core::Variable> vars(1);
    vars[0].name = "m";
    vars[0].type_name = "byte";
    vars[0].size_in_bits = 8;
    vars[0].parameters = {{"SiemensDataType", "Memory"}, {"SiemensAddress", "0"}};
    SiemensSession session(std::move(*link), parse_s7_variables(vars));
    auto polling = test::start(ex, session.poll());
    auto job = co_await plc.next();
    CO_ASSERT(job && job->kind == Tp4Pdu::Kind::Data);
    EXPECT_EQ(job->number, 1u);
    // A disconnect request, addressed to the client's reference 01 00 and sent from 33 44. The
    // poll has to end at once with this error and not wait for its timeout.
    co_await plc.send(hex("06 80 01 00 33 44 00"));
    auto values = co_await polling.get();
    EXPECT_EQ(values[0].error, "connection closed by peer");
    EXPECT_FALSE(session.is_ok());
  });
}

TEST(Tp4Client, RetriesThenTimesOut) {
  test::run([]() -> asio::awaitable<void> {
    Station plc;
    Tp4Settings settings;
    settings.peer = plc.own;
    settings.timeout = std::chrono::milliseconds(50);
    // No retries still means one attempt. The client's end has `theirs` as its own mailbox, so the
    // log there counts what the client sent: a single connection request.
    settings.retries = 0;
    auto link = co_await connect_s7_dlc(plc.other_end(), settings);
    CO_ASSERT(!link);
    EXPECT_EQ(link.error().to_string(), "protocol error: TP4 connection request timed out");
    EXPECT_EQ(plc.theirs->sent_log.size(), 1u);

    // A new station, because the first one still has the unread connection request in its mailbox.
    Station quiet;
    settings.peer = quiet.own;
    settings.retries = 2;
    auto connecting = test::start(co_await asio::this_coro::executor, connect_s7_dlc(quiet.other_end(), settings));
    auto cr = co_await quiet.next();
    CO_ASSERT(cr.has_value());
    co_await quiet.send(cc_for(*cr));
    // Two retries make three sendings, the first and two repeats. They keep number 0: a new number
    // would make the receiver see a new message and not a repeat.
    for (int i = 0; i < 3; ++i) {
      auto dt = co_await quiet.next();
      CO_ASSERT(dt && dt->kind == Tp4Pdu::Kind::Data);
      EXPECT_EQ(dt->number, 0u);  // the same DT each time
    }
    auto failed = co_await connecting.get();
    CO_ASSERT(!failed);
    EXPECT_EQ(failed.error().to_string(), "protocol error: TP4 data exchange timed out");
  });
}

// The simulated controller, driven frame by frame.
struct DlcServer {
  Station client;
  // Shared with the server, so that the test can read its counters and log and switch the replies
  // off while the server runs. It must be declared before the server, which is built from it.
  std::shared_ptr<core::ServerState> state = std::make_shared<core::ServerState>();
  std::shared_ptr<SiemensServer> server =
      std::make_shared<SiemensServer>(std::vector<S7Address>{}, CpuType::S71500, state);

  static Bytes cr(Tp4Ref src) {
    Bytes t = tp4_connection_request(src, 1, hex("01 00"), hex("01 02"));
    return t;
  }
  // Leaves the type at the packet's default, since a request is what the server is to receive;
  // only the reference and the parameter differ between calls.
  static Bytes job_payload(std::uint16_t ref, Bytes parameter) {
    S7Packet p;
    p.pdu_ref = ref;
    p.parameter = std::move(parameter);
    return p.encode();
  }
};

TEST(Tp4Server, ConnectsAcknowledgesAndSegments) {
  test::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    DlcServer d;
    auto transport = d.client.other_end();
    // Taken before the transport is moved into the server's loop. It stays valid only as long as
    // the loop owns the transport, and it is needed at the end to close it.
    auto* raw = transport.get();
    asio::co_spawn(ex, d.server->serve_datagram(std::move(transport)), asio::detached);
    Station& c = d.client;
    // The client's end is the server's peer: frames go to `other`.
    co_await c.send(DlcServer::cr({0x41, 0x42}));
    auto cc = co_await c.next();
    CO_ASSERT(cc && cc->kind == Tp4Pdu::Kind::ConnectionConfirm);
    EXPECT_EQ(cc->dst_ref, (Tp4Ref{0x41, 0x42}));
    EXPECT_EQ(cc->src_ref, (Tp4Ref{0x01, 0x00}));
    EXPECT_EQ(cc->class_options, 0x42);
    std::vector<std::uint8_t> codes;
    for (const auto& p : cc->parameters) codes.push_back(p.code);
    // The confirm leaves out two parameters that the request carries, 87 and the checksum C3.
    EXPECT_EQ(to_hex(codes), "C0 C2 C1 C6 C4");

    // First request: its reply without an AK before it.
    co_await c.send(Tp4Pdu::encode_dt({1, 0}, 0, true, DlcServer::job_payload(1, encode_setup_param(3, 3, 960))));
    auto r1 = co_await c.next();
    CO_ASSERT(r1 && r1->kind == Tp4Pdu::Kind::Data && r1->end_mark);
    EXPECT_EQ(r1->dst_ref, (Tp4Ref{0x41, 0x42}));
    EXPECT_EQ(r1->number, 0u);

    // A request in two DTs: AK 1 after the first, then AK 2 and the reply.
    Bytes read = DlcServer::job_payload(2, hex("04 01 12 0A 10 02 00 04 00 01 84 00 00 00"));
    co_await c.send(Tp4Pdu::encode_dt({1, 0}, 1, false, std::span(read).first(6)));
    auto ak = co_await c.next();
    CO_ASSERT(ak && ak->kind == Tp4Pdu::Kind::Ack);
    // The setup was DT 0 and this part is DT 1, so 2 is expected next; the second part raises that
    // to 3.
    EXPECT_EQ(ak->number, 2u);
    co_await c.send(Tp4Pdu::encode_dt({1, 0}, 2, true, std::span(read).subspan(6)));
    ak = co_await c.next();
    CO_ASSERT(ak && ak->kind == Tp4Pdu::Kind::Ack);
    EXPECT_EQ(ak->number, 3u);
    auto r2 = co_await c.next();
    CO_ASSERT(r2 && r2->kind == Tp4Pdu::Kind::Data);
    // The server numbers its own DTs apart from the client's: the setup reply was 0, so this is 1,
    // while the client has already reached 2. An AK uses up no number.
    EXPECT_EQ(r2->number, 1u);
    // The item answers with success and 0x20 = 32 bits, which is the four zero bytes asked for
    // from DB 1.
    EXPECT_EQ(to_hex(Bytes(r2->data.end() - 8, r2->data.end())), "FF 04 00 20 00 00 00 00");

    // A repeated DT is acknowledged with the number still expected, nothing else.
    co_await c.send(Tp4Pdu::encode_dt({1, 0}, 2, true, std::span(read).subspan(6)));
    ak = co_await c.next();
    CO_ASSERT(ak && ak->kind == Tp4Pdu::Kind::Ack);
    EXPECT_EQ(ak->number, 3u);
    // A second reply would mean that the repeated request had been carried out twice.
    EXPECT_FALSE(co_await c.next(std::chrono::milliseconds(50)));

    // A 2100-byte reply leaves in DTs of 1017, 1017 and 66 bytes.
    Bytes user(2090, 0x5A);
    user[0] = 0x00;
    S7Packet echo;
    echo.type = S7Rosctr::Userdata;
    echo.pdu_ref = 3;
    echo.parameter = user;
    Bytes big = echo.encode();
    co_await c.send(Tp4Pdu::encode_dt({1, 0}, 3, false, std::span(big).first(1000)));
    // The AK of each part has to be taken out of the mailbox, or the loop below would read it in
    // place of a DT.
    co_await c.next();
    co_await c.send(Tp4Pdu::encode_dt({1, 0}, 4, false, std::span(big).subspan(1000, 1000)));
    co_await c.next();
    co_await c.send(Tp4Pdu::encode_dt({1, 0}, 5, true, std::span(big).subspan(2000)));
    co_await c.next();  // AK
    std::vector<std::size_t> sizes;
    // The server sends its DTs one after another without an AK from this side in between, and only
    // the last one has the end mark.
    for (int i = 0; i < 3; ++i) {
      auto dt = co_await c.next();
      CO_ASSERT(dt && dt->kind == Tp4Pdu::Kind::Data);
      sizes.push_back(dt->data.size());
      EXPECT_EQ(dt->end_mark, i == 2);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1017, 1017, 66}));

    // A stranger's DT is ignored; the log names the sender of each request.
    co_await c.send(Tp4Pdu::encode_dt({1, 0}, 0, true, read), core::MacAddress{2, 7, 7, 7, 7, 7});
    EXPECT_FALSE(co_await c.next(std::chrono::milliseconds(50)));
    auto log = d.state->request_log();
    // Setup, read and userdata: a message sent in several DTs is one entry, and neither the repeat
    // nor the stranger's DT has added one.
    CO_ASSERT(log.size() == 3);
    EXPECT_EQ(log[0].data[0], (std::pair<std::string, std::string>{"Src", "02:00:00:00:0b:01"}));

    // A DR is confirmed; the peer's DTs are ignored until a new CR, which numbers from 0 again.
    co_await c.send(hex("06 80 01 00 41 42 00"));
    auto dc = co_await c.next();
    CO_ASSERT(dc.has_value());
    EXPECT_EQ(dc->kind, Tp4Pdu::Kind::DisconnectConfirm);
    // DTs 0 to 5 have been used, so 6 is the number the server would have accepted. If it stays
    // silent, that is due to the disconnect and not to a wrong number.
    co_await c.send(Tp4Pdu::encode_dt({1, 0}, 6, true, read));
    EXPECT_FALSE(co_await c.next(std::chrono::milliseconds(50)));
    co_await c.send(DlcServer::cr({0x41, 0x42}));
    co_await c.next();
    co_await c.send(Tp4Pdu::encode_dt({1, 0}, 0, true, read));
    auto again = co_await c.next();
    CO_ASSERT(again && again->kind == Tp4Pdu::Kind::Data);
    // The request is numbered 0 once more and the reply is too, so the new connection has reset
    // both directions.
    EXPECT_EQ(again->number, 0u);

    // Replies off: nothing is sent, the request is still logged and counted.
    const auto reads = d.state->ext_reads();
    d.state->set_replies_enabled(false);
    co_await c.send(Tp4Pdu::encode_dt({1, 0}, 1, true, read));
    // No AK comes either, so to the client the server looks dead, although the request below is
    // counted and its log entry is marked.
    EXPECT_FALSE(co_await c.next(std::chrono::milliseconds(100)));
    EXPECT_EQ(d.state->ext_reads(), reads + 1);
    EXPECT_EQ(d.state->request_log(1)[0].data.back(), (std::pair<std::string, std::string>{"DisabledReply", "true"}));
    // The loop runs detached and nothing waits for it; closing its transport is the test's means
    // of ending it.
    raw->close();
  });
}

}  // namespace
}  // namespace korvidane::io::siemens

KV_COROUTINE_FRAMES_END
