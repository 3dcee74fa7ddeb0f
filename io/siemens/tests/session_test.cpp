// The S7 client session against a scripted controller on loopback TCP.

#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"
#include "core/wire.hpp"
#include "io/siemens/factory.hpp"
#include "io/siemens/session.hpp"
#include "io/siemens/tests/fixture.hpp"
#include "io/siemens/tests/hex.hpp"
#include "core/coroutine_frames.hpp"

// Runs the S7 client through connecting, polling and writing while the test itself plays the
// controller at the other end of a loopback TCP pair. A client call that needs an answer is
// started as a task of its own, then the test reads the job from the peer, sends a reply and
// collects the result with get(); awaiting such a call directly would leave nobody to answer it.
// Replies are built from the job just read, because the client compares the PDU reference. The
// setup exchange takes reference 1, so the first poll or write on a session carries 2. Expected
// jobs are compared as hex, which pins the exact bytes on the wire.
KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::siemens {
namespace {

namespace asio = boost::asio;
using test::hex;
using test::LinkPair;
using test::read_answer;
using test::ScriptedPeer;
using test::to_hex;

// The parameters are text, as the variable parser expects them, and the defaults describe a 16-bit
// short in DB 1, bit 0. The DB number reaches the wire even for the Memory area: a variable left
// at the default shows up as 00 01 in front of the area byte 83, so changing the default changes
// the expected hex below.
core::Variable var(std::string name, const char* area, const char* addr, std::uint32_t bits = 16,
                   std::string type = "short", const char* db = "1", const char* bit = "0") {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.size_in_bits = bits;
  v.parameters = {{"SiemensDataType", area}, {"SiemensAddress", addr}, {"SiemensDb", db}, {"SiemensBit", bit}};
  return v;
}

// Takes the variables by value because an awaitable starts running only once it is awaited or
// spawned, when a temporary list at the call site may already be gone. A failed connect is
// recorded as a test failure and gives a null pointer, so callers check the pointer before they
// use it. The peer has to answer the connect and the setup meanwhile, which the tests do with
// accept().
asio::awaitable<std::unique_ptr<SiemensSession>> open_session(
    core::CommPtr comm, std::vector<core::Variable> vars,
    std::chrono::milliseconds timeout = S7Connection::kReplyTimeout) {
  std::vector<std::uint8_t> tsap{0x01, 0x01};
  // Asks for a PDU of 480 bytes; the controller may agree to less, and the session then has to
  // work with the smaller length. The timeout given here also governs the later exchanges on the
  // link, which is how the silent-peer cases get by with 200 ms.
  auto link = co_await connect_s7_tcp(std::move(comm), tsap, 480, timeout);
  EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().to_string());
  if (!link) co_return nullptr;
  co_return std::make_unique<SiemensSession>(std::move(*link), parse_s7_variables(vars));
}

// The controller's answer to a write job of one item: `rc` for that item.
S7Packet write_answer(const S7Packet& job, std::uint8_t rc) {
  // Copying the reference from the job is what makes the client take this as the answer to its own
  // request. The data section is one return code per written item, so a single byte is complete
  // here.
  S7Packet answer;
  answer.type = S7Rosctr::AckData;
  answer.pdu_ref = job.pdu_ref;
  answer.parameter = {kFuncWrite, 1};
  answer.data = {rc};
  return answer;
}

// Returns a reference into the caller's list, so that list must outlive the result. A missing name
// is recorded as a failure without stopping the test, and the caller gets an empty value to
// compare with.
const core::PollValue& value_of(const std::vector<core::PollValue>& values, const std::string& name) {
  for (const auto& v : values)
    if (v.name_text() == name) return v;
  // Static, because the function returns a reference and a plain local would be gone by then.
  static core::PollValue none;
  ADD_FAILURE() << "no value for " << name;
  return none;
}

// Goes through the factory, so the TSAPs come from the cpuType, rack and slot settings and not
// from a list written in the test. It follows both counters from the first request on: the S7 PDU
// reference and the COTP data unit number.
TEST(SiemensSession, ConnectRequestReferencesAndDataNumbers) {
  test::run([]() -> asio::awaitable<void> {
    LinkPair links = co_await test::tcp_pair();
    ScriptedPeer peer(std::move(links.server));
    core::SessionConfig config;
    config.settings = core::JsonValue{{"cpuType", "S71500"}, {"rack", 0}, {"slot", 1}};
    config.variables = {var("m", "Memory", "3")};
    SystemSiemensFactory factory;
    auto ex = co_await asio::this_coro::executor;
    auto building = test::start(ex, factory.build_session(std::move(links.client), config));
    auto cr = co_await peer.read_tpdu();
    CO_ASSERT(cr.parameters.size() == 3);
    // The first byte, 0x11, counts the 17 bytes after it. C0 proposes the TPDU size as a power of
    // two (0x0A, so 1024 bytes), C1 is the calling TSAP 01 00, and C2 is the called TSAP 01 01
    // that results from rack 0, slot 1.
    EXPECT_EQ(to_hex(cr.encode()), "11 E0 00 00 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 01");
    CotpPacket cc;
    cc.type = CotpPduType::ConnectionConfirm;
    co_await peer.send_tpdu(cc);
    auto setup = co_await peer.read_job();
    EXPECT_EQ(setup.pdu_ref, 1);
    // The top bit marks the last data unit of a message and the low bits are its number, so 0x80
    // is unit 0 with the end mark. In the setup parameter the last two bytes, 01 E0, are the
    // requested PDU length of 480.
    EXPECT_EQ(peer.last_nr, 0x80);
    EXPECT_EQ(to_hex(setup.parameter), "F0 00 00 01 00 01 01 E0");
    // This confirm has no setup parameter at all, only a matching reference and an error class, so
    // the connect must not depend on reading a PDU length from it.
    S7Packet confirm;
    confirm.type = S7Rosctr::AckData;
    confirm.pdu_ref = 1;
    confirm.error_class = 0x81;  // a setup reply with an error still completes the connect
    co_await peer.send_pdu(confirm);
    auto session = co_await building.get();
    CO_ASSERT(session.has_value());
    // The setup used reference 1 and data unit 0, so the polls use references 2 and 3 with units 1
    // and 2, hence ref - 1. Two rounds are needed to see that both numbers go on counting.
    for (std::uint16_t ref = 2; ref <= 3; ++ref) {
      auto polling = test::start(ex, (*session)->poll());
      auto job = co_await peer.read_job();
      EXPECT_EQ(job.pdu_ref, ref);
      EXPECT_EQ(peer.last_nr, 0x80 | (ref - 1));
      // Memory byte 3 is bit address 24.
      EXPECT_EQ(to_hex(job.parameter), "04 01 12 0A 10 02 00 02 00 01 83 00 00 18");
      auto answer = read_answer(job, kRcSuccess, hex("01 02"));
      co_await peer.send_pdu(answer);
      auto values = co_await polling.get();
      // S7 values are big-endian: 01 02 is 1 * 256 + 2 = 258. Swapped bytes would give 513.
      EXPECT_EQ(value_of(values, "m").value, core::JsonValue(258));
    }
  });
}

// The peer answers the connection request with a Disconnect Request where a Connection Confirm is
// due. The connect must come back with an error that names the type received, and no setup job is
// ever asked for.
TEST(SiemensSession, ConnectRefusedByDisconnect) {
  test::run([]() -> asio::awaitable<void> {
    LinkPair links = co_await test::tcp_pair();
    ScriptedPeer peer(std::move(links.server));
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::uint8_t> tsap{0x01, 0x00};
    auto connecting = test::start(ex, connect_s7_tcp(std::move(links.client), tsap));
    co_await peer.read_tpdu();
    CotpPacket dr;
    dr.type = CotpPduType::DisconnectRequest;
    co_await peer.send_tpdu(dr);
    auto link = co_await connecting.get();
    CO_ASSERT(!link);
    EXPECT_EQ(link.error().to_string(), "protocol error: expected COTP Connection Confirm, got DisconnectRequest");
  });
}

// A refused item fails its block; an early empty acknowledge is skipped and a
// reply cut into pieces on the stream is put together.
TEST(SiemensSession, RefusedReadFastAcknowledgeAndSplitSegments) {
  // One poll covers two blocks and the controller treats them differently: DB 99 is refused, the
  // Memory block is answered in awkward pieces. The flag at byte 0, bit 2 and the word at bytes
  // 1-2 share a single read of three bytes.
  test::run([]() -> asio::awaitable<void> {
    LinkPair links = co_await test::tcp_pair();
    ScriptedPeer peer(std::move(links.server));
    auto ex = co_await asio::this_coro::executor;
    auto opening =
        test::start(ex, open_session(std::move(links.client),
                                     {var("missing", "DataBlock", "0", 16, "short", "99"),
                                      var("flag", "Memory", "0", 1, "Bool", "1", "2"), var("word", "Memory", "1")}));
    co_await peer.accept();
    auto session = co_await opening.get();
    CO_ASSERT(session);

    auto polling = test::start(ex, session->poll());
    auto job = co_await peer.read_job();
    // The refusal belongs to the item and not to the link, so the client must carry on with the
    // next block on the same connection; the second read_job() depends on that.
    auto refused = read_answer(job, kRcObjectMissing, Bytes());
    co_await peer.send_pdu(refused);
    job = co_await peer.read_job();
    // A data unit with neither payload nor end mark. Taken for the reply, it would make the Memory
    // block fail before the real answer arrives.
    auto fast_ack = CotpPacket::data_tpdu(0x00, Bytes());
    co_await peer.send_tpdu(fast_ack);
    // Built by hand because the bytes are to be sent in two pieces. Of the data 04 12 34, the
    // first byte has bit 2 set (0x04), which makes the flag true, and the other two are the word
    // 0x1234.
    auto frame = TpktPacket::encode(
        CotpPacket::data_tpdu(0x80, read_answer(job, kRcSuccess, {0x04, 0x12, 0x34}).encode()).encode());
    // Three bytes cut the frame inside the four-byte TPKT header, between the two bytes of its
    // length field. A client that trusted one receive to hold a whole header would read a wrong
    // length.
    Bytes head(frame.begin(), frame.begin() + 3), rest(frame.begin() + 3, frame.end());
    co_await peer.send_raw(head);
    co_await peer.send_raw(rest);
    auto values = co_await polling.get();
    EXPECT_FALSE(value_of(values, "missing").ok);
    EXPECT_EQ(value_of(values, "missing").error, "protocol error: read refused: object does not exist (0x0A)");
    EXPECT_EQ(value_of(values, "flag").value, core::JsonValue(true));
    EXPECT_EQ(value_of(values, "word").value, core::JsonValue(0x1234));
    // A refused item leaves the session usable, unlike the reference mismatch and the timeout in
    // the next test, which end it.
    EXPECT_TRUE(session->is_ok());
    auto blocks = session->poll_blocks();
    CO_ASSERT(blocks.size() == 2);
    EXPECT_EQ(blocks[0].key, "DB99");
    EXPECT_EQ(blocks[1].key, "Memory");
  });
}

// Three ways for an exchange to go wrong as a whole. In each the variable gets the error text and
// is_ok() turns false, so every case needs a link and a session of its own.
TEST(SiemensSession, ForeignPduReferenceAndSilenceCloseTheLink) {
  test::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      LinkPair links = co_await test::tcp_pair();
      ScriptedPeer peer(std::move(links.server));
      auto opening = test::start(ex, open_session(std::move(links.client), {var("w", "Memory", "0")}));
      co_await peer.accept();
      auto session = co_await opening.get();
      CO_ASSERT(session);
      auto polling = test::start(ex, session->poll());
      auto job = co_await peer.read_job();
      // Changed before the answer is built from it, so the reply carries the wrong reference: the
      // poll went out as 2, and 2 + 7 = 9 comes back.
      job.pdu_ref = static_cast<std::uint16_t>(job.pdu_ref + 7);
      auto answer = read_answer(job, kRcSuccess, hex("00 01"));
      co_await peer.send_pdu(answer);
      auto values = co_await polling.get();
      EXPECT_EQ(value_of(values, "w").error, "protocol error: reply PDU reference 9 does not match request 2");
      EXPECT_FALSE(session->is_ok());
    }
    {
      LinkPair links = co_await test::tcp_pair();
      ScriptedPeer peer(std::move(links.server));
      // The short timeout keeps the test quick, but it also applies while the session opens, so
      // the peer must accept within it.
      auto opening = test::start(
          ex, open_session(std::move(links.client), {var("w", "Memory", "0")}, std::chrono::milliseconds(200)));
      co_await peer.accept();
      auto session = co_await opening.get();
      CO_ASSERT(session);
      // Awaited directly, without a task: the peer has no part to play, and the call ends by its
      // own timeout.
      auto values = co_await session->poll();  // the peer never answers
      EXPECT_EQ(value_of(values, "w").error, "protocol error: no reply within 200 ms");
      EXPECT_FALSE(session->is_ok());
    }
    {
      // Data units that never end the reply: the client stops collecting past
      // the longest PDU there can be.
      LinkPair links = co_await test::tcp_pair();
      ScriptedPeer peer(std::move(links.server));
      auto opening = test::start(ex, open_session(std::move(links.client), {var("w", "Memory", "0")}));
      co_await peer.accept();
      auto session = co_await opening.get();
      CO_ASSERT(session);
      auto polling = test::start(ex, session->poll());
      (void)co_await peer.read_job();
      // One TPKT frame cannot exceed 65,535 bytes because its length field has 16 bits, so a
      // single frame cannot pass the limit. Units of 60,000 bytes fit, and two of them already
      // make 120,000 bytes, more than a 16-bit PDU length can express. No unit has the end mark,
      // so only the size check can end the collecting.
      for (int i = 0; i < 3; ++i) co_await peer.send_tpdu(CotpPacket::data_tpdu(0x00, Bytes(60'000, 0x11)));
      auto values = co_await polling.get();
      EXPECT_EQ(value_of(values, "w").error, "protocol error: reply longer than any S7 PDU");
      EXPECT_FALSE(session->is_ok());
    }
  });
}

// A read reply whose length fields claim more bytes than it carries gives the
// block an error, never a value made of what did arrive.
TEST(SiemensSession, LyingReadReplyLengthsFailTheBlock) {
  // Wraps a PDU in one data unit with the end mark and a TPKT header. The PDU is passed as
  // finished bytes so that a case can damage its header first.
  auto frame = [](const Bytes& pdu) { return TpktPacket::encode(CotpPacket::data_tpdu(0x80, pdu).encode()); };
  // Swaps the whole data section for the given bytes and then encodes, so the lie sits in the
  // item's own length and not in the S7 header. The inner lambda keeps only the pointer, which is
  // fine for string literals and would dangle for a temporary string.
  auto item = [](const char* item_hex) {
    return [item_hex](const S7Packet& job) {
      S7Packet r = read_answer(job, kRcSuccess, {});
      r.data = hex(item_hex);
      return r.encode();
    };
  };
  // Overwrites a 16-bit field of a reply that is otherwise correct. In the S7 header the parameter
  // length sits at offset 6 and the data length at offset 8; encoding has to come first, since it
  // is what writes those fields.
  auto patched = [](std::size_t at, std::uint16_t v) {
    return [at, v](const S7Packet& job) {
      Bytes pdu = read_answer(job, kRcSuccess, hex("00 07")).encode();
      core::WireWriter(pdu).patch_u16be(at, v);
      return pdu;
    };
  };
  const std::string cut = "read reply for Memory bytes 0-1: the item announces ";
  // The reply is a function of the job because it has to carry that job's reference; otherwise the
  // case would fail on the reference before its length is looked at. tpkt_extra is added to the
  // length in the outer frame and stays 0 where that length is to be true.
  struct Case {
    const char* what;
    std::function<Bytes(const S7Packet&)> pdu;
    std::string error;
    int tpkt_extra = 0;
  };
  // The unit of the item length depends on the byte after the return code. With 04 it counts bits:
  // FF F8 is 65528 bits, or 8191 bytes, and 00 18 is 24 bits, or 3 bytes. With 03 it also counts
  // bits, and 00 11 is 17 bits, rounded up to 3 bytes. With 09 it counts bytes, so 01 00 is 256.
  // Each of these items really carries two bytes.
  const std::vector<Case> cases = {
      {"item length in bits", item("FF 04 FF F8 00 07"), cut + "8191 bytes and carries 2"},
      {"item length one byte over", item("FF 04 00 18 00 07"), cut + "3 bytes and carries 2"},
      {"bit item length", item("FF 03 00 11 00 07"), cut + "3 bytes and carries 2"},
      {"item length in bytes", item("FF 09 01 00 00 07"), cut + "256 bytes and carries 2"},
      {"header parameter length", patched(6, 0x0100), "read reply carries no item"},
      {"header data length", patched(8, 0x0100), "read reply carries no item"},
      {"TPKT length", item("FF 04 00 10 00 07"), "no reply within 200 ms", 10},
  };
  test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      LinkPair links = co_await test::tcp_pair();
      ScriptedPeer peer(std::move(links.server));
      // A new link for each case, so that an error which ends one session, such as the timeout of
      // the TPKT case, cannot spill over into the next.
      auto opening = test::start(
          ex, open_session(std::move(links.client), {var("w", "Memory", "0")}, std::chrono::milliseconds(200)));
      co_await peer.accept();
      auto session = co_await opening.get();
      CO_ASSERT(session);
      auto polling = test::start(ex, session->poll());
      auto job = co_await peer.read_job();
      Bytes bytes = frame(c.pdu(job));
      // Offset 2 is the TPKT length, which covers the whole frame including its header. With an
      // extra of 0 the true size is written back; with 10 the client waits for ten bytes that
      // never come and runs into its timeout.
      core::WireWriter(bytes).patch_u16be(2, static_cast<std::uint16_t>(bytes.size() + c.tpkt_extra));
      co_await peer.send_raw(bytes);
      auto values = co_await polling.get();
      const auto& w = value_of(values, "w");
      EXPECT_FALSE(w.ok);
      EXPECT_EQ(w.error, "protocol error: " + c.error);
    }
  });
}

// Blocks are cut to the PDU length the controller agreed to, not the one asked for.
TEST(SiemensSession, ReadsAndWritesFitTheAgreedPdu) {
  test::run([]() -> asio::awaitable<void> {
    LinkPair links = co_await test::tcp_pair();
    ScriptedPeer peer(std::move(links.server));
    auto ex = co_await asio::this_coro::executor;
    auto opening =
        test::start(ex, open_session(std::move(links.client), {var("big", "DataBlock", "0", 300 * 8, "HEX")}));
    // The session asked for 480 bytes and gets 240. Cut to the requested length, the 300 bytes
    // would fit in one read and the second read_job() below would wait in vain.
    co_await peer.accept(240);
    auto session = co_await opening.get();
    CO_ASSERT(session);
    EXPECT_EQ(session->link().pdu_length(), 240);
    auto polling = test::start(ex, session->poll());
    std::vector<std::uint16_t> lengths;
    std::vector<std::uint32_t> addresses;
    for (int i = 0; i < 2; ++i) {
      auto job = co_await peer.read_job();
      auto items = S7VariableItem::parse(job.parameter);
      CO_ASSERT(items.size() == 1);
      lengths.push_back(items[0].length);
      addresses.push_back(items[0].address);
      auto reply = read_answer(job, kRcSuccess, std::vector<std::uint8_t>(items[0].length, 0xAA));
      // A reply spends 18 bytes besides the data: 12 for the header with its error fields, 2 for
      // the parameter and 4 for the item header. So 240 - 18 = 222 bytes fit, and the first reply
      // fills the PDU exactly.
      EXPECT_LE(reply.encode().size(), 240u);
      co_await peer.send_pdu(reply);
    }
    auto values = co_await polling.get();
    EXPECT_TRUE(values[0].ok) << values[0].error;
    // 222 + 78 = 300 bytes. Item addresses count bits, so the second read starts at 222 * 8 =
    // 1776.
    EXPECT_EQ(lengths, (std::vector<std::uint16_t>{222, 78}));
    EXPECT_EQ(addresses, (std::vector<std::uint32_t>{0, 222 * 8}));
  });
}

// A bit goes out as a bit item; a write is done only when the controller
// says so for its item.
TEST(SiemensSession, WritesBitItemsAndChecksReturnCodes) {
  // Three writes follow one another on the same session: one accepted, one refused by its item's
  // return code, one refused in the reply header. That the third job still goes out shows that a
  // refused write does not end the link.
  test::run([]() -> asio::awaitable<void> {
    LinkPair links = co_await test::tcp_pair();
    ScriptedPeer peer(std::move(links.server));
    auto ex = co_await asio::this_coro::executor;
    auto opening =
        test::start(ex, open_session(std::move(links.client), {var("flag", "Memory", "10", 1, "Bool", "0", "3"),
                                                               var("word", "DataBlock", "4", 16, "short", "2")}));
    co_await peer.accept();
    auto session = co_await opening.get();
    CO_ASSERT(session);

    auto writing = test::start(ex, session->write_pending({{"flag", true}}));
    auto job = co_await peer.read_job();
    // Item type 01 with length 1 addresses a single bit, and the address is 10 * 8 + 3 = 83 =
    // 0x53. Written as a byte, the item would overwrite the seven neighbouring bits too.
    EXPECT_EQ(to_hex(job.parameter), "05 01 12 0A 10 01 00 01 00 00 83 00 00 53");
    EXPECT_EQ(to_hex(job.data), "00 03 00 01 01");
    const S7Packet ok = write_answer(job, kRcSuccess);
    co_await peer.send_pdu(ok);
    EXPECT_TRUE(co_await writing.get());

    writing = test::start(ex, session->write_pending({{"word", -2}}));
    job = co_await peer.read_job();
    EXPECT_EQ(to_hex(job.parameter), "05 01 12 0A 10 02 00 02 00 02 84 00 00 20");
    // Type 04 gives the length in bits, so two bytes are announced as 00 10. The value -2 goes out
    // in two's complement as FF FE, high byte first. In the parameter, 0x20 is byte 4 times 8.
    EXPECT_EQ(to_hex(job.data), "00 04 00 10 FF FE");
    const S7Packet refused = write_answer(job, kRcAddressOutOfRange);
    co_await peer.send_pdu(refused);
    auto result = co_await writing.get();
    CO_ASSERT(!result);
    EXPECT_EQ(result.error().display(), "protocol error: write refused: address out of range (0x05)");

    writing = test::start(ex, session->write_pending({{"word", 1}}));
    job = co_await peer.read_job();
    // This answer has no parameter and no return code, so the error must be taken from the header
    // before the client looks for an item.
    S7Packet header_error;
    header_error.type = S7Rosctr::AckData;
    header_error.pdu_ref = job.pdu_ref;
    header_error.error_class = 0x85;
    co_await peer.send_pdu(header_error);
    result = co_await writing.get();
    CO_ASSERT(!result);
    EXPECT_EQ(result.error().display(), "protocol error: error class 0x85 code 0x00 (error on supplies)");
    // Counts the refused item and the header error; the accepted bit write is not among them.
    EXPECT_EQ(session->poll_stats().write.bad, 2u);
  });
}

// A write block larger than one job goes out in two; the controller takes the
// first and refuses the second: the writes the first job carried are
// written, the one of the second failed alone.
TEST(SiemensSession, EachJobOfABlockHasItsOwnOutcome) {
  test::run([]() -> asio::awaitable<void> {
    LinkPair links = co_await test::tcp_pair();
    ScriptedPeer peer(std::move(links.server));
    auto ex = co_await asio::this_coro::executor;
    // With a PDU of 64 bytes a write job carries 36 bytes: a and b in the
    // first, c in the second.
    auto opening = test::start(ex, open_session(std::move(links.client), {var("a", "DataBlock", "0", 34 * 8, "HEX"),
                                                                           var("b", "DataBlock", "34"),
                                                                           var("c", "DataBlock", "36")}));
    co_await peer.accept(64);
    auto session = co_await opening.get();
    CO_ASSERT(session);
    // Given out of address order on purpose: the jobs must still start at bytes 0 and 36, with a
    // and b joined into one item.
    auto writing = test::start(ex, session->write_pending({{"c", 6}, {"a", "01 02"}, {"b", 5}}));
    std::vector<std::uint32_t> addresses;
    for (const std::uint8_t rc : {kRcSuccess, kRcAddressOutOfRange}) {
      auto job = co_await peer.read_job();
      auto items = S7VariableItem::parse(job.parameter);
      CO_ASSERT(items.size() == 1);
      addresses.push_back(items[0].address / 8);
      const S7Packet answer = write_answer(job, rc);
      co_await peer.send_pdu(answer);
    }
    auto result = co_await writing.get();
    EXPECT_EQ(addresses, (std::vector<std::uint32_t>{0, 36}));
    CO_ASSERT(!result);
    const std::string refused = "protocol error: write refused: address out of range (0x05)";
    EXPECT_EQ(result.error().display(), refused);
    using R = core::WriteBatchPart::Result;
    CO_ASSERT(result.error().write_parts() != nullptr);
    // The call as a whole reports an error although part of it reached the controller. The parts
    // tell the caller which names were written, so that a retry can be limited to c.
    EXPECT_EQ(*result.error().write_parts(),
              (std::vector<core::WriteBatchPart>{{R::Written, {"a", "b"}, ""}, {R::Failed, {"c"}, refused}}));
  });
}

TEST(SiemensSession, WriteMemoryIsRefused) {
  test::run([]() -> asio::awaitable<void> {
    LinkPair links = co_await test::tcp_pair();
    ScriptedPeer peer(std::move(links.server));
    auto ex = co_await asio::this_coro::executor;
    auto opening = test::start(ex, open_session(std::move(links.client), {var("w", "Memory", "0")}));
    co_await peer.accept();
    auto session = co_await opening.get();
    CO_ASSERT(session);
    // Awaited directly with no one reading at the peer: the refusal has to come from the client
    // itself. Had a job been sent, the call would end in a timeout with another text.
    auto r = co_await session->write_memory(0, 0, hex("01 02"));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().display(), "protocol does not support memory write");
  });
}

}  // namespace
}  // namespace korvidane::io::siemens

KV_COROUTINE_FRAMES_END
