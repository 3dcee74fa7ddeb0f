// The simulated PLC: commands built here byte by byte from the controllers'
// published command formats, and its CSP and DF1 serving loops.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/coroutine_frames.hpp"
#include "io/abx/server.hpp"
#include "io/abx/tests/tcp_fixture.hpp"

// Has to be paired with KV_COROUTINE_FRAMES_END, which stands at the foot of the file, so that the
// pair spans all the coroutines in between.
KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::abx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run;
using test::tcp_pair;
using T = PcccFileType;

// Calls the request handler directly, without a link. An answer repeats the TNS and sets 0x40 in
// the command byte; a refusal has status 0xF0 and a fifth byte, 0x06 where the address cannot be
// used and 0x0E where the command itself is not understood.
TEST(AbxPlc, AnswersCommands) {
  struct Case {
    const char* what;
    Bytes command;
    Bytes reply;
  };
  const Case cases[] = {
      {"SLC read of 30 bytes from N7 element 10 reads past the file as zeros",
       {0x0F, 0x00, 0x01, 0x00, 0xA2, 0x1E, 0x07, 0x89, 0x0A, 0x00},
       [] {
         // The request asks for 0x1E = 30 bytes from byte 20, where the file holds two. The answer
         // is the 4-byte head, 11 22 and 28 zeros.
         Bytes r{0x4F, 0x00, 0x01, 0x00, 0x11, 0x22};
         r.resize(4 + 30, 0);
         return r;
       }()},
      {"PLC-5 word range read of file 7 (packet offset 0, total 1 word)",
       {0x0F, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x07, 0x00, 0x07, 0x0A, 0x02},
       {0x4F, 0x00, 0x02, 0x00, 0x11, 0x22}},
      {"PLC-5 read of a file number nobody has",
       {0x0F, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x07, 0x00, 0x63, 0x00, 0x02},
       {0x4F, 0xF0, 0x03, 0x00, 0x06}},
      {"echo", {0x06, 0x00, 0x04, 0x00, 0x00, 0x01, 0x02, 0x03}, {0x46, 0x00, 0x04, 0x00, 0x01, 0x02, 0x03}},
      {"echo with another function", {0x06, 0x00, 0x05, 0x00, 0x01}, {0x46, 0xF0, 0x05, 0x00, 0x0E}},
      {"a 4-byte command", {0x0F, 0x00, 0x06, 0x00}, {0x4F, 0xF0, 0x00, 0x00, 0x0E}},
      {"an unknown function", {0x0F, 0x00, 0x07, 0x00, 0x68}, {0x4F, 0xF0, 0x07, 0x00, 0x0E}},
      {"an SLC type code that is no file type",
       {0x0F, 0x00, 0x08, 0x00, 0xA2, 0x02, 0x07, 0x8F, 0x00, 0x00},
       {0x4F, 0xF0, 0x08, 0x00, 0x06}},
      {"an SLC address cut short",
       {0x0F, 0x00, 0x09, 0x00, 0xA2, 0x02, 0x07, 0x89, 0xFF, 0x01},
       {0x4F, 0xF0, 0x09, 0x00, 0x06}},
  };
  for (const Case& c : cases) {
    // A fresh memory for each case keeps one command's effect out of the next. Element 10 of N7 is
    // byte 20, as an N element takes two bytes.
    AbxMemory m;
    m.write(T::N, 7, 20, Bytes{0x11, 0x22});
    EXPECT_EQ(handle_pccc_request(c.command, m), c.reply) << c.what;
  }
}

// Commands cut inside a field or claiming more data than they carry, each in
// a buffer of exactly its size (a sanitizer build sees any read past it): the
// reply and what lands in memory are those of the bytes that came.
TEST(AbxPlc, LyingCommandsAreReadOnlyAsFarAsTheyGo) {
  struct Case {
    const char* what;
    Bytes command;
    Bytes reply;
    Bytes n7_20;  // N7 bytes 20 and 21 afterwards
  };
  // Missing bytes count as zero where a value is cut, while an address cut short is refused with
  // 0x06. Traced for the read-modify-write: the word is 0x2211, AND 0xFF00 leaves 0x2200, OR
  // 0x0033 gives 0x2233, stored as 33 22. For the masked write the data becomes 0x0044 under a
  // full mask, stored as 44 00.
  const Case cases[] = {
      {"PLC-5 read cut in its packet offset", {0x0F, 0x00, 0x01, 0x00, 0x01, 0x00},
       {0x4F, 0xF0, 0x01, 0x00, 0x06}, {0x11, 0x22}},
      {"PLC-5 read without its byte count",
       {0x0F, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x07, 0x00, 0x07, 0x0A},
       {0x4F, 0x00, 0x02, 0x00}, {0x11, 0x22}},
      {"PLC-5 address with a wide field cut",
       {0x0F, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x07, 0x00, 0xFF, 0x07},
       {0x4F, 0xF0, 0x03, 0x00, 0x06}, {0x11, 0x22}},
      {"PLC-5 read-modify-write with its OR mask cut",
       {0x0F, 0x00, 0x04, 0x00, 0x26, 0x07, 0x00, 0x07, 0x0A, 0x00, 0xFF, 0x33},
       {0x4F, 0x00, 0x04, 0x00}, {0x33, 0x22}},  // AND 0xFF00, OR 0x0033
      {"SLC write claiming 4 bytes, carrying 2",
       {0x0F, 0x00, 0x05, 0x00, 0xAA, 0x04, 0x07, 0x89, 0x0A, 0x00, 0x55, 0x66},
       {0x4F, 0x00, 0x05, 0x00}, {0x11, 0x22}},
      {"SLC masked write with its data cut",
       {0x0F, 0x00, 0x06, 0x00, 0xAB, 0x02, 0x07, 0x89, 0x0A, 0x00, 0xFF, 0xFF, 0x44},
       {0x4F, 0x00, 0x06, 0x00}, {0x44, 0x00}},
      {"SLC read without its element", {0x0F, 0x00, 0x07, 0x00, 0xA2, 0x02, 0x07, 0x89},
       {0x4F, 0xF0, 0x07, 0x00, 0x06}, {0x11, 0x22}},
  };
  for (const Case& c : cases) {
    AbxMemory m;
    m.write(T::N, 7, 20, Bytes{0x11, 0x22});
    // A vector may own spare capacity behind its last byte, where an overrun could go unnoticed.
    // The array made here ends exactly with the command.
    auto exact = std::make_unique<std::uint8_t[]>(c.command.size());
    std::copy(c.command.begin(), c.command.end(), exact.get());
    EXPECT_EQ(handle_pccc_request(std::span<const std::uint8_t>(exact.get(), c.command.size()), m), c.reply)
        << c.what;
    // Memory is looked at after the reply, because a cut command may be answered with a refusal
    // and must then have left the two bytes as they were.
    EXPECT_EQ(m.read(T::N, 7, 20, 2), c.n7_20) << c.what;
  }
}

TEST(AbxPlc, WritesChangeOnlyWhatTheyAddress) {
  struct Case {
    const char* what;
    T type;
    std::uint16_t file;
    Bytes before;
    Bytes command;
    Bytes after;
  };
  // Offsets follow from element size and sub-element: element 5 of N20 is byte 10, so the new file
  // is 12 bytes long, and PRE, sub-element 1 of a timer, is byte 2. In the SLC masked write the
  // mask 0x00FF takes the low byte from 0x6655 and keeps the high byte of 0x2211, giving 0x2255. A
  // PLC-5 packet offset counts words, so offset 2 lands on byte 4.
  const Case cases[] = {
      {"SLC write to a file nobody has creates it",
       T::N,
       20,
       {},
       {0x0F, 0x00, 0x01, 0x00, 0xAA, 0x02, 0x14, 0x89, 0x05, 0x00, 0x34, 0x12},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12}},
      {"SLC write to a timer's PRE by sub-element",
       T::T,
       4,
       {1, 2, 3, 4, 5, 6},
       {0x0F, 0x00, 0x01, 0x00, 0xAA, 0x02, 0x04, 0x86, 0x00, 0x01, 0xAA, 0xBB},
       {1, 2, 0xAA, 0xBB, 5, 6}},
      {"SLC masked write",
       T::N,
       7,
       {0x11, 0x22},
       {0x0F, 0x00, 0x01, 0x00, 0xAB, 0x02, 0x07, 0x89, 0x00, 0x00, 0xFF, 0x00, 0x55, 0x66},
       {0x55, 0x22}},
      {"PLC-5 read-modify-write",
       T::N,
       7,
       {0x34, 0xAB},
       {0x0F, 0x00, 0x01, 0x00, 0x26, 0x07, 0x00, 0x07, 0x00, 0x00, 0xFF, 0x12, 0x00},
       {0x12, 0xAB}},
      {"PLC-5 read-modify-write of a timer word by sub-element",
       T::T,
       4,
       {0, 0xE0, 1, 0, 2, 0},
       {0x0F, 0x00, 0x01, 0x00, 0x26, 0x0F, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDF, 0x00, 0x00},
       {0, 0xC0, 1, 0, 2, 0}},
      {"PLC-5 word range write: packet offset 2 words, data to the end",
       T::T,
       4,
       {1, 2, 3, 4, 5, 6},
       {0x0F, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x07, 0x00, 0x04, 0x00, 0x0A, 0x00},
       {1, 2, 3, 4, 0x0A, 0x00}},
  };
  for (const Case& c : cases) {
    AbxMemory m;
    // An empty start means that the file must not exist yet, so nothing is written that would
    // create it.
    if (!c.before.empty()) m.write(c.type, c.file, 0, c.before);
    const Bytes reply = handle_pccc_request(c.command, m);
    EXPECT_EQ(reply, (Bytes{0x4F, 0x00, 0x01, 0x00})) << c.what;
    EXPECT_EQ(m.read(c.type, c.file, 0, c.after.size()), c.after) << c.what;
    // The byte comparison stops at the expected end, so the size is checked too; otherwise a write
    // that made the file longer would go unseen.
    EXPECT_EQ(m.file_size(c.type, c.file), c.after.size()) << c.what;
  }
}

TEST(AbxPlc, MemoryIsBounded) {
  AbxMemory m;
  // Element 65535 of a string file lies 5.5 MB in; the fourth such file passes the bound.
  const Bytes far{0x0F, 0x00, 0x01, 0x00, 0xAA, 0x02, 0x09, 0x8D, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x02};
  Bytes cmd = far;
  // Byte 6 of the command is the file number. The three files come to about 16.5 MB and are
  // accepted; each write has to create its file up to the far element.
  for (std::uint8_t file : {9, 10, 11}) {
    cmd[6] = file;
    EXPECT_EQ(handle_pccc_request(cmd, m), (Bytes{0x4F, 0x00, 0x01, 0x00}));
  }
  cmd[6] = 12;
  // The refusal comes before anything is created: file 12 does not exist afterwards, and the total
  // stays within the limit.
  EXPECT_EQ(handle_pccc_request(cmd, m), (Bytes{0x4F, 0xF0, 0x01, 0x00, 0x09}));
  EXPECT_FALSE(m.file_size(T::ST, 12).has_value());
  EXPECT_LE(m.total_bytes(), kMaxMemoryBytes);
}

using test::var;

// The variables decide which files exist and how long they are: N7:10 needs 11 elements of 2
// bytes, T4:1 needs 2 elements of 6. The last setting turns the word swap on, and write and poll
// have to apply it alike for the values to come back unchanged.
TEST(AbxPlc, FilesFromVariablesAndHostAccess) {
  auto state = std::make_shared<core::ServerState>();
  AbxServer s(parse_abx_variables({var("n", "N7:10"), var("acc", "T4:1.ACC"), var("f", "F8:0", "float", 32)}),
              AbxSettings{PlcFamily::Slc500, false, true}, false, state);
  EXPECT_EQ(s.memory().file_size(T::N, 7), 22u);
  EXPECT_EQ(s.memory().file_size(T::T, 4), 12u);
  // Fills the whole timer T4:1, which starts at byte 6, with known words, so that the check below
  // shows the write of ACC leaving the other two alone.
  s.memory().write(T::T, 4, 6, Bytes{0x01, 0x80, 0x02, 0x00, 0x03, 0x00});
  ASSERT_TRUE(s.write("acc", 9).has_value());
  ASSERT_TRUE(s.write("f", 1.0).has_value());
  // A name that belongs to no variable is passed over without an error.
  ASSERT_TRUE(s.write("nobody", 1).has_value());
  // Swapped: ACC sits in word 0 of the element in memory, the F words are exchanged.
  EXPECT_EQ(s.memory().read(T::T, 4, 6, 6), (Bytes{0x09, 0x00, 0x02, 0x00, 0x03, 0x00}));
  // 1.0 is 0x3F800000, stored as 00 00 80 3F; with the two words exchanged it reads 80 3F 00 00.
  EXPECT_EQ(s.memory().read(T::F, 8, 0, 4), (Bytes{0x80, 0x3F, 0x00, 0x00}));
  auto values = s.poll();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[1].value, 9);
  EXPECT_EQ(values[2].value, 1.0);
  // A text cannot become the number that this variable holds, so the write fails instead of
  // storing something.
  EXPECT_FALSE(s.write("acc", "text").has_value());
}

// ---- Serving loops -------------------------------------------------------------------

asio::awaitable<Bytes> read_some(core::Comm& c, std::size_t at_least, std::chrono::milliseconds limit = 2s) {
  // Collects until at least the wanted number of bytes is there, the time is up or the link ends,
  // and returns whatever came. A caller that expects silence asks for one byte with a short limit
  // and checks for an empty result.
  Bytes out;
  Bytes buf(4096);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < at_least && std::chrono::steady_clock::now() < deadline) {
    // Races the read against a short timer, because a read alone could wait forever on a silent
    // link and the deadline would never be looked at. The operator cancels the side that lost, so
    // no earlier read is still using the buffer when the loop starts another.
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (c.read(buf) || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) continue;
    auto n = std::get<0>(r);
    // An error or a read of zero bytes means that nothing more will come, so waiting for the
    // deadline would be pointless.
    if (!n || !*n) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// Builds a request as a client would send it. The context bytes not named are zero, and functions
// other than the PCCC one go out as a bare 28-byte header.
Bytes csp_request(std::uint8_t function, Bytes pccc, std::uint32_t session = 0x11223344) {
  CspHeader h;
  h.function = function;
  h.session = session;
  h.context = {0xEE, 0xDD, 0x00, 0x01, 9, 9};
  if (function == kCspPccc) h.payload = csp_pccc_payload(pccc);
  return h.encode();
}

const Bytes kReadN7{0x0F, 0x00, 0x01, 0x00, 0xA2, 0x02, 0x07, 0x89, 0x00, 0x00};

// TCP keeps no message borders, so the server has to cut the stream by the CSP length itself. The
// test sends two messages in one write and later one message in two writes.
TEST(AbxPlcServe, CspMessagesWholeSplitAndTogether) {
  run([&]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    auto server = std::make_shared<AbxServer>(parse_abx_variables({var("n", "N7:0")}), AbxSettings{}, false, state);
    server->memory().write(T::N, 7, 0, Bytes{0x2A, 0x00});
    auto pair = co_await tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, server->serve_client(std::move(pair.server), false),
                   asio::detached);
    Bytes two = csp_request(kCspConnect, {});
    Bytes pccc = csp_request(kCspPccc, kReadN7);
    two.insert(two.end(), pccc.begin(), pccc.end());
    (void)co_await pair.client->write(two);
    // The sizes are the connect answer of 28 bytes, then a header of 28 and a payload of 10: the
    // 4-byte PCCC head, the 4-byte reply head and one word.
    Bytes got = co_await read_some(*pair.client, 28 + 28 + 10);
    CO_ASSERT(got.size() == 28u + 28u + 10u);
    CspHeader connect = CspHeader::parse(got);
    EXPECT_EQ(connect.mode, kCspReply);
    EXPECT_EQ(connect.function, kCspConnect);
    // The connect answer carries a session handle chosen by the server, not the 0x11223344 of the
    // request. Later requests get their own session and context back.
    EXPECT_EQ(connect.session, 0x08010100u);
    CspHeader reply = CspHeader::parse(std::span(got).subspan(28));
    EXPECT_EQ(reply.session, 0x11223344u);
    EXPECT_EQ(reply.context[5], 9);
    EXPECT_EQ(reply.payload, (Bytes{0x00, 0x05, 0x00, 0x00, 0x4F, 0x00, 0x01, 0x00, 0x2A, 0x00}));

    // One message over two writes is answered once complete; an unknown function not at all.
    const Bytes unknown = csp_request(0x05, Bytes{});
    (void)co_await pair.client->write(unknown);
    (void)co_await pair.client->write(std::span(pccc).first(20));
    // The silence proves two things at once: the unknown function gets no answer, and 20 bytes,
    // less than a header, are held back without one.
    EXPECT_TRUE((co_await read_some(*pair.client, 1, 200ms)).empty());
    (void)co_await pair.client->write(std::span(pccc).subspan(20));
    EXPECT_EQ((co_await read_some(*pair.client, 38)).size(), 38u);

    auto log = state->request_log();
    // Two reads were sent, and two entries are logged. Neither the connect nor the unknown
    // function adds one.
    CO_ASSERT(log.size() == 2u);
    EXPECT_EQ(state->ext_reads(), 2u);
  });
}

// Two links to one server differ in the flag given to serve_client. With replies switched off, the
// outside link still gets its connect answered but no PCCC reply, while the loopback view is
// answered in full.
TEST(AbxPlcServe, RepliesOffAndTheLoopbackView) {
  run([&]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    state->set_replies_enabled(false);
    auto server = std::make_shared<AbxServer>(parse_abx_variables({var("n", "N7:0")}), AbxSettings{}, false, state);
    auto outside = co_await tcp_pair();
    auto inside = co_await tcp_pair();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, server->serve_client(std::move(outside.server), false), asio::detached);
    asio::co_spawn(ex, server->serve_client(std::move(inside.server), true), asio::detached);
    const Bytes connect = csp_request(kCspConnect, Bytes{});
    (void)co_await outside.client->write(connect);
    EXPECT_EQ((co_await read_some(*outside.client, 28)).size(), 28u);
    (void)co_await outside.client->write(csp_request(kCspPccc, kReadN7));
    EXPECT_TRUE((co_await read_some(*outside.client, 1, 200ms)).empty());
    (void)co_await inside.client->write(csp_request(kCspPccc, kReadN7));
    EXPECT_EQ((co_await read_some(*inside.client, 38)).size(), 38u);
    auto log = state->request_log();
    CO_ASSERT(log.size() == 1u);  // the loopback view is never logged
    CO_ASSERT(log[0].data.size() == 2u);
    EXPECT_EQ(log[0].data[0], (std::pair<std::string, std::string>{"Function", "0xA2"}));
    // The entry is written although no reply went out, and this mark tells such a request from an
    // answered one.
    EXPECT_EQ(log[0].data[1], (std::pair<std::string, std::string>{"DisabledReply", "true"}));
  });
}

TEST(AbxPlcServe, Df1FramesAreAckedAndAnswered) {
  for (Df1Check check : {Df1Check::Bcc, Df1Check::Crc16}) {
    run([&]() -> asio::awaitable<void> {
      auto state = std::make_shared<core::ServerState>();
      auto server =
          std::make_shared<AbxServer>(parse_abx_variables({var("n", "N7:0")}),
                                      AbxSettings{PlcFamily::Slc500, check == Df1Check::Crc16, false}, true, state);
      // The value contains 0x10, which is DLE, so the reply frame has to double it on the wire. A
      // plain copy of the bytes would not match the expected frame.
      server->memory().write(T::N, 7, 0, Bytes{0x10, 0x00});
      auto pair = co_await tcp_pair();
      asio::co_spawn(co_await asio::this_coro::executor, server->serve_client(std::move(pair.server), false),
                     asio::detached);
      Bytes body{0x01, 0x05};  // to station 1 from station 5
      body.insert(body.end(), kReadN7.begin(), kReadN7.end());
      // One changed bit in the last byte spoils the BCC as well as the CRC, so the same step
      // serves both passes of the loop.
      Bytes bad = encode_df1_frame(body, check);
      bad.back() ^= 0x01;
      (void)co_await pair.client->write(bad);
      EXPECT_TRUE((co_await read_some(*pair.client, 1, 200ms)).empty());  // neither answered nor refused
      (void)co_await pair.client->write(encode_df1_frame(body, check));
      // The two station bytes change places in the answer: a command to 1 from 5 is answered to 5
      // from 1.
      Bytes reply_body{0x05, 0x01, 0x4F, 0x00, 0x01, 0x00, 0x10, 0x00};
      // The ACK for the command goes out ahead of the reply frame, and the comparison of the whole
      // byte sequence holds that order.
      Bytes expect{kDle, kAck};
      Bytes frame = encode_df1_frame(reply_body, check);
      expect.insert(expect.end(), frame.begin(), frame.end());
      EXPECT_EQ(co_await read_some(*pair.client, expect.size()), expect);

      state->set_replies_enabled(false);
      (void)co_await pair.client->write(encode_df1_frame(body, check));
      EXPECT_TRUE((co_await read_some(*pair.client, 1, 200ms)).empty());  // no ACK either
      // The answered command and the one left silent are logged; the frame with the bad check sum
      // is not.
      EXPECT_EQ(state->request_log_size(), 2u);
    });
  }
}

}  // namespace
}  // namespace korvidane::io::abx

KV_COROUTINE_FRAMES_END
