// The client session: block planning, and the client against the simulated
// PLC and against a scripted controller over loopback links.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io/abx/client.hpp"
#include "io/abx/factory.hpp"
#include "io/abx/server.hpp"
#include "io/abx/session.hpp"
#include "io/abx/tests/tcp_fixture.hpp"
#include "core/coroutine_frames.hpp"

namespace korvidane::io::abx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run;
using test::tcp_pair;

using test::var;

// Puts together what the factory needs. Without further arguments it describes a TCP client with
// an empty settings object, so that the defaults apply.
core::SessionConfig config(std::vector<core::Variable> vars, core::JsonValue settings = core::JsonValue::object(),
                           core::ECommType type = core::ECommType::TcpClient) {
  core::SessionConfig c;
  c.variables = std::move(vars);
  c.settings = std::move(settings);
  c.comm_type = type;
  return c;
}

struct Span {
  // One planned read: the label of the file, then start and length in bytes and not in elements.
  std::string file;
  std::uint64_t start, len;
  bool operator==(const Span&) const = default;
};

// Takes the variables through the address parser and the poller without any link, and keeps just
// the planned blocks for comparison.
std::vector<Span> plan(const std::vector<core::Variable>& vars) {
  AbxPoller p = make_poller(parse_abx_variables(vars));
  std::vector<Span> out;
  for (const auto& r : p.read_requests()) out.push_back({key_label(r.key), r.start, r.len});
  return out;
}

// A block covers whole elements of one file. The expected numbers are bytes: N7:100 starts at 200,
// and ACC alone still reads the 6 bytes of its timer. B3/20 is bit 4 of word 1, so its block
// starts at byte 2.
TEST(AbxPlan, BlocksPerFileAlignedToElements) {
  std::vector<core::Variable> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(var("f" + std::to_string(i), "F8:" + std::to_string(i), "float", 32));
  // The copy with one float more steps just over the limit: 60 floats of 4 bytes fill 240 bytes,
  // and number 61 starts at byte 240.
  auto sixty_one = sixty;
  sixty_one.push_back(var("f60", "F8:60", "float", 32));
  std::vector<core::Variable> strings{var("s0", "ST9:0", "string", 672), var("s1", "ST9:1", "string", 672),
                                      var("s2", "ST9:2", "string", 672)};
  struct Case {
    const char* what;
    std::vector<core::Variable> vars;
    std::vector<Span> blocks;
  };
  const Case cases[] = {
      {"near words join, a far one starts a block",
       {var("a", "N7:0"), var("b", "N7:1"), var("c", "N7:100")},
       {{"N7", 0, 4}, {"N7", 200, 2}}},
      {"sixty floats fill 240 bytes", sixty, {{"F8", 0, 240}}},
      {"the sixty-first starts a second block", sixty_one, {{"F8", 0, 240}, {"F8", 240, 4}}},
      {"a timer word reads the whole timer", {var("acc", "T4:0.ACC")}, {{"T4", 0, 6}}},
      {"a timer bit and word share it", {var("dn", "T4:0.DN", "Bool", 1), var("acc", "T4:0.ACC")}, {{"T4", 0, 6}}},
      {"strings are capped at two elements", strings, {{"ST9", 0, 168}}},
      {"files never share a block", {var("n", "N7:0"), var("f", "F8:0", "float", 32)}, {{"N7", 0, 2}, {"F8", 0, 4}}},
      {"a bit past the first word sits in its element", {var("b", "B3/20", "Bool", 1)}, {{"B3", 2, 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.vars), c.blocks) << c.what;
}

// ---- Against the simulated PLC -----------------------------------------------------

struct Rig {
  // Shared with the server, so a test can read the request log and the counters while the session
  // talks to it.
  std::shared_ptr<core::ServerState> state = std::make_shared<core::ServerState>();
  std::shared_ptr<AbxServer> server;
  core::ProtocolSessionPtr session;
};

// Joins a served PLC and a client session over one TCP pair, both built from the same variables
// and settings. On failure rig.session stays null, which callers have to check before they use it.
asio::awaitable<void> start(Rig& rig, const std::vector<core::Variable>& vars, const core::JsonValue& settings,
                            core::ECommType type = core::ECommType::TcpClient) {
  auto pair = co_await tcp_pair();
  SystemAbxFactory factory;
  // The two ends of a TCP link have different types, so a client type is turned into the server
  // type for the PLC side. Other types are used for both ends as they are.
  auto server_config = config(vars, settings, type == core::ECommType::TcpClient ? core::ECommType::TcpServer : type);
  auto server = factory.build_server(server_config, rig.state);
  EXPECT_TRUE(server.has_value());
  // The factory returns the general server type. The tests need the concrete one to reach its
  // memory.
  rig.server = std::dynamic_pointer_cast<AbxServer>(*server);
  // Serving has to be started before the session is built, because building it sends the CSP
  // connect and waits for the answer.
  asio::co_spawn(co_await asio::this_coro::executor, rig.server->serve_client(std::move(pair.server), false),
                 asio::detached);
  auto cfg = config(vars, settings, type);
  auto session = co_await factory.build_session(std::move(pair.client), cfg);
  // A plain EXPECT is used because the ASSERT macros of GoogleTest contain a return statement,
  // which a coroutine does not allow. The tests use CO_ASSERT where they have to stop.
  EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().display());
  if (session) rig.session = std::move(*session);
}

// A variable that could not be read yields its error text, so a failed comparison prints the
// reason. A name that is not among the values yields null.
core::JsonValue value_of(const std::vector<core::PollValue>& values, const std::string& name) {
  for (const auto& v : values)
    if (v.name_text() == name) return v.ok ? v.value : core::JsonValue(v.error);
  return nullptr;
}

Bytes mem(Rig& rig, PcccFileType type, std::uint16_t file, std::uint64_t offset, std::size_t len) {
  // Held until the bytes have been read, because the serving coroutine works on the same memory.
  auto lock = rig.server->memory().lock();
  return rig.server->memory().read(type, file, offset, len);
}

// Puts bytes into the PLC behind the session's back, as a running controller program would, under
// the same lock as mem.
void poke(Rig& rig, PcccFileType type, std::uint16_t file, std::uint64_t offset, Bytes bytes) {
  auto lock = rig.server->memory().lock();
  rig.server->memory().write(type, file, offset, bytes);
}

// The parameter is the text of the plcFamily setting. Both families use different commands on the
// wire and must still leave the same bytes in memory.
class AbxFamilies : public ::testing::TestWithParam<const char*> {};

// Each write here covers less than its element or shares a word with other data, so the checks
// look at the neighbours as much as at the written value.
TEST_P(AbxFamilies, ReadsAndWritesOnlyTheWrittenBits) {
  // Built outside the coroutine: g++ 12 rejects string-literal braced lists inside one.
  const std::vector<core::Variable> vars{var("n0", "N7:0"),
                                         var("n1", "N7:1"),
                                         var("f", "F8:2", "float", 32),
                                         var("pre", "T4:0.PRE"),
                                         var("acc", "T4:0.ACC"),
                                         var("dn", "T4:0.DN", "Bool", 1),
                                         var("b20", "B3/20", "Bool", 1),
                                         var("lo", "N7:5", "byte", 8)};
  const core::JsonValue settings{{"plcFamily", GetParam()}};
  const std::vector<core::WriteItem> first{{"pre", 300}, {"b20", true}, {"lo", 0x99}};
  const std::vector<core::WriteItem> second{{"dn", false}, {"n1", -2}, {"f", 1.5}, {"unknown", 1}};
  const std::string n1 = "n1", f = "f", pre = "pre", acc = "acc", dn = "dn", b20 = "b20";
  run([&]() -> asio::awaitable<void> {
    Rig rig;
    co_await start(rig, vars, settings);
    CO_ASSERT(rig.session);
    // The controller's own state, which no write here may disturb.
    poke(rig, PcccFileType::T, 4, 0, Bytes{0x00, 0xE0, 0x10, 0x00, 0x05, 0x00});  // EN TT DN, PRE 16, ACC 5
    // The word is 0xFFEF, with every bit set except bit 4. That is the bit B3/20 names, so writing
    // true has to give FF FF.
    poke(rig, PcccFileType::B, 3, 2, Bytes{0xEF, 0xFF});
    poke(rig, PcccFileType::N, 7, 10, Bytes{0x11, 0x22});
    // Written before any read: nothing of T4:0 but PRE may go out.
    auto w = co_await rig.session->write_pending(first);
    CO_ASSERT(w.has_value());
    // PRE is 300 = 0x012C, stored as 2C 01. The control word and ACC around it still hold what was
    // poked.
    EXPECT_EQ(mem(rig, PcccFileType::T, 4, 0, 6), (Bytes{0x00, 0xE0, 0x2C, 0x01, 0x05, 0x00}));
    EXPECT_EQ(mem(rig, PcccFileType::B, 3, 2, 2), (Bytes{0xFF, 0xFF}));
    // The variable is the low byte of N7:5, so 0x11 becomes 0x99 and the high byte 0x22 stays.
    EXPECT_EQ(mem(rig, PcccFileType::N, 7, 10, 2), (Bytes{0x99, 0x22}));

    w = co_await rig.session->write_pending(second);
    CO_ASSERT(w.has_value());
    // DN is bit 13: clearing it turns 0xE000 into 0xC000 and leaves the two bits above it set.
    EXPECT_EQ(mem(rig, PcccFileType::T, 4, 0, 2), (Bytes{0x00, 0xC0}));
    // Writing N7:1 leaves N7:0 at zero; -2 is 0xFFFE in two's complement, low byte first.
    EXPECT_EQ(mem(rig, PcccFileType::N, 7, 0, 4), (Bytes{0x00, 0x00, 0xFE, 0xFF}));
    // Element 2 of a float file is byte 8, and 1.5 is 0x3FC00000. The unknown name in the same
    // batch has not made the write fail.
    EXPECT_EQ(mem(rig, PcccFileType::F, 8, 8, 4), (Bytes{0x00, 0x00, 0xC0, 0x3F}));

    auto values = co_await rig.session->poll();
    EXPECT_EQ(value_of(values, n1), -2);
    EXPECT_EQ(value_of(values, f), 1.5);
    EXPECT_EQ(value_of(values, pre), 300);
    EXPECT_EQ(value_of(values, acc), 5);
    EXPECT_EQ(value_of(values, dn), false);
    EXPECT_EQ(value_of(values, b20), true);
    EXPECT_EQ(rig.session->poll_stats().read.good, 1u);
    EXPECT_EQ(rig.state->ext_reads(), rig.state->request_log_size());
  });
}

INSTANTIATE_TEST_SUITE_P(Family, AbxFamilies, ::testing::Values("Slc500", "Plc5"));

// A reply whose length claims more than it carries, or that carries fewer
// bytes than were asked for, is an error for the read, never its value.
TEST(AbxClientReplies, LyingLengthsFailTheRead) {
  struct Case {
    const char* what;
    AbxFramingKind kind;
    std::size_t data_bytes;     // data bytes the reply carries (4 were asked for)
    int csp_length_extra;       // added to the CSP length field
    std::uint16_t csp_payload;  // payload bytes of the CSP message when not 0
    std::string error;
  };
  // In the first case the PCCC reply is whole and the CSP length is 8 too high: the client waits
  // for bytes that do not come until the link closes. In the others the framing is sound and the
  // content is too short, so the error comes from the PCCC layer.
  const std::vector<Case> cases = {
      {"CSP length", AbxFramingKind::Csp, 4, 8, 0, "connection closed by peer"},
      {"CSP payload without its PCCC head", AbxFramingKind::Csp, 4, 0, 2, "protocol error: PCCC reply too short"},
      {"PCCC data short of the read", AbxFramingKind::Csp, 2, 0, 0,
       "protocol error: PCCC reply carries 2 of 4 requested bytes"},
      {"DF1 data short of the read", AbxFramingKind::Df1, 3, 0, 0,
       "protocol error: PCCC reply carries 3 of 4 requested bytes"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto link = co_await tcp_pair();
      AbxClient client(std::move(link.client), AbxFraming{c.kind, Df1Check::Bcc}, PlcFamily::Slc500, 2000ms);
      // Plays the controller for one exchange. The closure is a named local because a coroutine
      // lambda reaches its captures through the closure object; a temporary one would be gone
      // after the first suspension.
      auto controller = [&]() -> asio::awaitable<void> {
        Bytes got(512);
        auto n = co_await link.server->read(got);
        if (!n || *n == 0) co_return;
        got.resize(*n);
        // The command's TNS: after the CSP header and its 4-byte PCCC head, or
        // after DLE STX and the two station bytes.
        const std::size_t at = c.kind == AbxFramingKind::Csp ? kCspHeaderSize + 4 : 4;
        // The TNS is copied from the command. With another one the client would take the reply for
        // a stale answer and drop it, and the short data would never be examined.
        Bytes pccc{kCmdData | kReplyFlag, kStsOk, got[at + 2], got[at + 3]};
        for (std::size_t i = 0; i < c.data_bytes; ++i) pccc.push_back(static_cast<std::uint8_t>(0x10 + i));
        Bytes reply;
        if (c.kind == AbxFramingKind::Csp) {
          CspHeader h;
          h.mode = kCspReply;
          h.function = kCspPccc;
          // A payload of two bytes cannot hold the 4-byte PCCC head, so the command and status
          // bytes are not reached.
          h.payload = c.csp_payload ? Bytes(c.csp_payload, 0) : csp_pccc_payload(pccc);
          reply = h.encode();
          // The encoder writes a true length, so the field at byte 2 is overwritten afterwards.
          // With 8 extra, a payload of 12 bytes is announced as 20.
          core::WireWriter(reply).patch_u16be(2, static_cast<std::uint16_t>(h.payload.size() + c.csp_length_extra));
        } else {
          Bytes body{0x00, 0x00};
          body.insert(body.end(), pccc.begin(), pccc.end());
          reply = encode_df1_frame(body, Df1Check::Bcc);
        }
        co_await link.server->write(reply);
        // Ends the wait for the bytes that were announced and not sent; without it that case would
        // run into the 2 s timeout and another error text.
        link.server->close();
      };
      asio::co_spawn(co_await asio::this_coro::executor, controller(), asio::detached);
      auto read = co_await client.read(PcccFileType::N, 7, 0, 4);
      CO_ASSERT(!read.has_value());
      EXPECT_EQ(read.error().display(), c.error);
    }
  });
}

// The session has to undo the swap when reading and apply it when writing. Checking the raw memory
// each time keeps two matching mistakes from cancelling out.
TEST(AbxSession, SwappedWordsOnBothSides) {
  const std::vector<core::Variable> vars{var("f", "F8:0", "float", 32), var("acc", "T4:0.ACC")};
  const core::JsonValue settings{{"swapWords", true}};
  const std::vector<core::WriteItem> writes{{"f", 2.0}, {"acc", 7}};
  const std::string f = "f";
  run([&]() -> asio::awaitable<void> {
    Rig rig;
    co_await start(rig, vars, settings);
    CO_ASSERT(rig.session);
    // This is 1.0 in swapped form: the usual 00 00 80 3F with its two words exchanged.
    poke(rig, PcccFileType::F, 8, 0, Bytes{0x80, 0x3F, 0x00, 0x00});
    auto values = co_await rig.session->poll();
    EXPECT_EQ(value_of(values, f), 1.0);
    auto w = co_await rig.session->write_pending(writes);
    CO_ASSERT(w.has_value());
    EXPECT_EQ(mem(rig, PcccFileType::F, 8, 0, 4), (Bytes{0x00, 0x40, 0x00, 0x00}));
    // ACC is normally the third word of the timer. Reversing the three words puts it first, at
    // byte 0.
    EXPECT_EQ(mem(rig, PcccFileType::T, 4, 0, 6), (Bytes{0x07, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // The server's own view of its variables goes through the same swap and has to show the value
    // the client wrote.
    EXPECT_EQ(rig.server->poll()[0].value, 2.0);
  });
}

// A refusal by the PLC is an answer and not a broken link. The client must report it and go on
// using the same connection.
TEST(AbxSession, ABadAddressFailsItsBlockOnly) {
  const std::vector<core::Variable> vars{var("n", "N7:0")};
  const core::JsonValue settings{{"plcFamily", "Plc5"}};
  run([&]() -> asio::awaitable<void> {
    Rig rig;
    co_await start(rig, vars, settings);
    CO_ASSERT(rig.session);
    // A PLC-5 address names no file type; with no file numbered 7 the PLC refuses it.
    auto fresh = co_await tcp_pair();
    // Opens a second link into the same server, so that a bare client can ask for an address
    // outside the configured variables.
    asio::co_spawn(co_await asio::this_coro::executor, rig.server->serve_client(std::move(fresh.server), false),
                   asio::detached);
    AbxClient client(std::move(fresh.client), {}, PlcFamily::Plc5);
    CO_ASSERT((co_await client.csp_connect()).has_value());
    // The variables created file 7 alone, so a read of file 9 is refused with extended status
    // 0x06.
    auto r = co_await client.read(PcccFileType::N, 9, 0, 2);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().display(), "PCCC status 0xf0/0x06: Address doesn't point to something usable");
    EXPECT_TRUE(client.is_ok());
    // The same client reads again without reconnecting, which shows that no bytes of the refused
    // exchange were left in the stream.
    auto ok = co_await client.read(PcccFileType::N, 7, 0, 2);
    EXPECT_TRUE(ok.has_value());
  });
}

// ---- Against a scripted controller ------------------------------------------------------

asio::awaitable<Bytes> read_message(core::Comm& c) {
  // Reads the fixed 28-byte header first and then exactly as many bytes as it announces, so
  // requests that arrive together are still taken one at a time. An empty result stands for a link
  // that closed or failed.
  Bytes head(kCspHeaderSize);
  auto h = co_await core::read_full(c, head);
  if (!h || !*h) co_return Bytes{};
  Bytes body(csp_length(head));
  auto b = co_await core::read_full(c, body);
  if (!b || !*b) co_return Bytes{};
  head.insert(head.end(), body.begin(), body.end());
  co_return head;
}

// Wraps PCCC bytes into a complete CSP answer. The caller supplies the whole reply head including
// the TNS, and so decides whether the client will accept it.
Bytes csp_reply(std::uint32_t session, Bytes pccc, std::uint32_t status = 0) {
  CspHeader h;
  h.mode = kCspReply;
  h.function = kCspPccc;
  h.session = session;
  h.status = status;
  h.payload = csp_pccc_payload(pccc);
  return h.encode();
}

// Checks the client's bytes against constants, so the simulated PLC cannot hide a mistake that
// client and server share.
TEST(AbxWire, CspConnectAndRequestBytes) {
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await tcp_pair();
    AbxClient client(std::move(pair.client), {}, PlcFamily::Slc500);
    auto plc = [&]() -> asio::awaitable<void> {
      Bytes connect = co_await read_message(*pair.server);
      // The connect is a bare header: length, session and status are zero, and the two bytes set
      // at 13 and 15 belong to the context, which starts at 12.
      Bytes expect(28, 0);
      expect[0] = 0x01;
      expect[1] = 0x01;
      expect[13] = 0x04;
      expect[15] = 0x05;
      EXPECT_EQ(connect, expect);
      CspHeader answer;
      answer.mode = kCspReply;
      answer.function = kCspConnect;
      // The handle from this answer has to turn up in bytes 4 to 7 of the next request, which is
      // checked below.
      answer.session = 0x08010100;
      (void)co_await pair.server->write(answer.encode());
      Bytes req = co_await read_message(*pair.server);
      EXPECT_EQ(Bytes(req.begin(), req.begin() + 16),
                (Bytes{0x01, 0x07, 0x00, 0x0E, 0x08, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0xEE, 0xDD, 0x00, 0x01}));
      // The header is followed by the 4-byte PCCC head and the 10 command bytes, together the
      // announced 0x0E = 14. The TNS of the first command is 1.
      EXPECT_EQ(Bytes(req.begin() + 28, req.end()),
                (Bytes{0x00, 0x05, 0x00, 0x00, 0x0F, 0x00, 0x01, 0x00, 0xA2, 0x02, 0x07, 0x89, 0x00, 0x00}));
      // A stale answer first (an older TNS, then another command), then ours.
      const Bytes older = csp_reply(0x08010100, Bytes{0x4F, 0x00, 0x7F, 0x00, 0xAA, 0xAA});
      // This one has the right TNS and the wrong command byte, so comparing the TNS alone would
      // accept BB BB as the value.
      const Bytes other = csp_reply(0x08010100, Bytes{0x46, 0x00, 0x01, 0x00, 0xBB, 0xBB});
      const Bytes ours = csp_reply(0x08010100, Bytes{0x4F, 0x00, 0x01, 0x00, 0x34, 0x12});
      (void)co_await pair.server->write(older);
      (void)co_await pair.server->write(other);
      (void)co_await pair.server->write(ours);
    };
    asio::co_spawn(co_await asio::this_coro::executor, plc(), asio::detached);
    auto handle = co_await client.csp_connect();
    CO_ASSERT(handle.has_value());
    EXPECT_EQ(*handle, 0x08010100u);
    // The read has to pass over both foreign answers within one call and return the data of the
    // third.
    auto r = co_await client.read(PcccFileType::N, 7, 0, 2);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(*r, (Bytes{0x34, 0x12}));
  });
}

// The total in the request counts words, so 4 bytes become 2, and element 300 takes the wide
// three-byte form.
TEST(AbxWire, Plc5ReadBytesAndALongerAnswerIsCut) {
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await tcp_pair();
    AbxClient client(std::move(pair.client), {}, PlcFamily::Plc5);
    auto plc = [&]() -> asio::awaitable<void> {
      Bytes req = co_await read_message(*pair.server);
      // Word range read: packet offset 0, total 2 words, address file 9 element 300, 4 bytes.
      EXPECT_EQ(Bytes(req.begin() + 32, req.end()), (Bytes{0x0F, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x07,
                                                           0x00, 0x09, 0xFF, 0x2C, 0x01, 0x04}));
      // Six data bytes come for the four requested. The client hands out the first four, so the
      // caller gets the length it asked for.
      const Bytes longer = csp_reply(0, Bytes{0x4F, 0x00, 0x01, 0x00, 1, 2, 3, 4, 5, 6});
      (void)co_await pair.server->write(longer);
    };
    asio::co_spawn(co_await asio::this_coro::executor, plc(), asio::detached);
    auto r = co_await client.read(PcccFileType::F, 9, 300, 4);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(*r, (Bytes{1, 2, 3, 4}));
  });
}

// Each answer is well formed as a CSP message and carries a matching TNS where it has one, so the
// failure comes from the PCCC content and not from the framing or a timeout.
TEST(AbxWire, BadAnswersFailTheBlock) {
  struct Case {
    const char* what;
    Bytes pccc;  // the answer's PCCC bytes; TNS 1
    std::string error;
  };
  const Case cases[] = {
      {"fewer bytes than asked",
       {0x4F, 0x00, 0x01, 0x00, 0x34},
       "protocol error: PCCC reply carries 1 of 4 requested bytes"},
      {"a payload under 4 bytes", {}, "protocol error: PCCC reply too short"},
      {"a status", {0x4F, 0x10, 0x01, 0x00}, "PCCC status 0x10/0x00: Illegal command or format"},
  };
  for (const Case& c : cases) {
    run([&]() -> asio::awaitable<void> {
      auto pair = co_await tcp_pair();
      AbxClient client(std::move(pair.client), {}, PlcFamily::Slc500);
      auto plc = [&]() -> asio::awaitable<void> {
        (void)co_await read_message(*pair.server);
        CspHeader h;
        h.mode = kCspReply;
        h.function = kCspPccc;
        // An empty entry in the table stands for a payload of two bytes, half of the PCCC head.
        // Passing it through csp_pccc_payload would add a full head and miss the case.
        h.payload = c.pccc.empty() ? Bytes{0x00, 0x05} : csp_pccc_payload(c.pccc);
        (void)co_await pair.server->write(h.encode());
      };
      asio::co_spawn(co_await asio::this_coro::executor, plc(), asio::detached);
      auto r = co_await client.read(PcccFileType::N, 7, 0, 4);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().display(), c.error) << c.what;
    });
  }
}

// (g++ 12 warns -Wmismatched-new-delete at the end of this test's coroutine, a
// false positive: core/coroutine_frames.hpp.)
KV_COROUTINE_FRAMES_BEGIN
// One block of N7 goes out as three commands: word 0, the masked low byte of
// word 1, word 2. The controller refuses one of them: the writes of the
// commands before it are written, its own failed alone, the rest not sent.
TEST(AbxWire, EachCommandOfABlockHasItsOwnOutcome) {
  using R = core::WriteBatchPart::Result;
  const std::string refused = "PCCC status 0x10/0x00: Illegal command or format";
  struct Case {
    std::size_t refused_command;
    std::vector<core::WriteBatchPart> parts;
  };
  // The index counts from 0 in address order: n0, lo, n2. Refusing command 1 leaves n0 written,
  // fails lo and leaves n2 unsent. Refusing command 2, the last one, has no unsent part.
  const std::vector<Case> cases = {
      {1, {{R::Written, {"n0"}, ""}, {R::Failed, {"lo"}, refused}, {R::NotSent, {"n2"}, "the batch stopped at 'lo'"}}},
      {2, {{R::Written, {"lo", "n0"}, ""}, {R::Failed, {"n2"}, refused}}},
  };
  // The byte variable in the middle is what splits the block: word 1 may be changed in its low
  // half alone, so it needs a masked command between two plain writes.
  const std::vector<core::Variable> vars{var("n0", "N7:0"), var("lo", "N7:1", "byte", 8), var("n2", "N7:2")};
  // The items are listed against the address order on purpose: the outcomes have to follow the
  // commands sent and not the order of the request.
  const std::vector<core::WriteItem> writes{{"n2", 3}, {"lo", 0x99}, {"n0", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused_command);
    run([&]() -> asio::awaitable<void> {
      auto pair = co_await tcp_pair();
      AbxSession session(AbxClient(std::move(pair.client), {}, PlcFamily::Slc500), parse_abx_variables(vars), false);
      // Shared by the scripted controller and the checks after the batch, so it has to outlive
      // both coroutines' use of it and is declared in the enclosing one.
      std::size_t commands = 0;
      auto plc = [&]() -> asio::awaitable<void> {
        // The batch stops at the refusal: no command follows it.
        for (; commands <= c.refused_command; ++commands) {
          const Bytes req = co_await read_message(*pair.server);
          // The client closed the link or sent less than a whole message, so there is nothing to
          // answer.
          if (req.empty()) co_return;
          const std::size_t at = kCspHeaderSize + 4;  // the command, its status and TNS
          const std::uint8_t status = commands == c.refused_command ? 0x10 : kStsOk;
          // Command and TNS are taken from the request, so each answer matches whichever kind of
          // write was sent.
          const Bytes answer = csp_reply(0, Bytes{static_cast<std::uint8_t>(req[at] | kReplyFlag), status,
                                                  req[at + 2], req[at + 3]});
          (void)co_await pair.server->write(answer);
        }
      };
      asio::co_spawn(co_await asio::this_coro::executor, plc(), asio::detached);
      auto w = co_await session.write_pending(writes);
      CO_ASSERT(!w.has_value());
      EXPECT_EQ(commands, c.refused_command + 1);
      EXPECT_EQ(w.error().display(), refused);
      // The parts are reached through a pointer that may be null, so this stops the test before
      // the line below would dereference it.
      CO_ASSERT(w.error().write_parts() != nullptr);
      EXPECT_EQ(*w.error().write_parts(), c.parts);
    });
  }
}
KV_COROUTINE_FRAMES_END

TEST(AbxWire, RefusedCspConnectFailsTheSession) {
  // The session must not be handed out when the controller refuses the connect. The status in the
  // answer's header decides that, and the error shows it as eight hex digits.
  const auto cfg = config({var("n", "N7:0")});
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await tcp_pair();
    auto plc = [&]() -> asio::awaitable<void> {
      (void)co_await read_message(*pair.server);
      CspHeader h;
      h.mode = kCspReply;
      h.function = kCspConnect;
      h.status = 1;
      (void)co_await pair.server->write(h.encode());
    };
    asio::co_spawn(co_await asio::this_coro::executor, plc(), asio::detached);
    // The temporary factory lives until the whole awaited expression is done, so it is still there
    // while the session is being built.
    auto s = co_await SystemAbxFactory{}.build_session(std::move(pair.client), cfg);
    CO_ASSERT(!s.has_value());
    EXPECT_EQ(s.error().display(), "protocol error: CSP connect refused with status 0x00000001");
  });
}

TEST(AbxWire, ClosedLinkFailsTheConnect) {
  const auto cfg = config({var("n", "N7:0")});
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await tcp_pair();
    // Destroying the server end before the client starts makes the connect meet a closed link,
    // which has to be reported as such and not as a timeout.
    pair.server.reset();
    auto s = co_await SystemAbxFactory{}.build_session(std::move(pair.client), cfg);
    CO_ASSERT(!s.has_value());
    EXPECT_EQ(s.error().display(), "connection closed by peer");
  });
}

// The server end stays open and silent, so the timeout is the one thing that can end the read.
// Over CSP on TCP the client then gives up the link, unlike with DF1 framing.
TEST(AbxWire, NoReplyOnTcpClosesTheLink) {
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await tcp_pair();
    AbxClient client(std::move(pair.client), {}, PlcFamily::Slc500, 200ms);
    auto r = co_await client.read(PcccFileType::N, 7, 0, 2);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().display(), "no reply within 0.2 s; the link is closed to reconnect");
    EXPECT_FALSE(client.is_ok());
  });
}

// With DF1 framing a timeout leaves the link open, so the late answer can arrive during the next
// command. The client has to acknowledge it and still not take its data.
TEST(AbxWire, Df1StaleFramesAreAckedAndDroppedAndTheLinkStaysAfterATimeout) {
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await tcp_pair();
    AbxClient client(std::move(pair.client), {AbxFramingKind::Df1, Df1Check::Crc16}, PlcFamily::Slc500, 300ms);
    // The first command gets no answer in time.
    auto first = co_await client.read(PcccFileType::N, 7, 0, 2);
    CO_ASSERT(!first.has_value());
    EXPECT_EQ(first.error().display(), "no reply within 0.3 s");
    // The link remains usable after the timeout, and the second read below goes out over it
    // without a new connection.
    EXPECT_TRUE(client.is_ok());
    auto plc = [&]() -> asio::awaitable<void> {
      Df1Receiver rx(Df1Check::Crc16);
      std::vector<Bytes> commands;
      Bytes buf(256);
      // The controller starts after the first read has timed out, so that command is still waiting
      // in the socket. One read may deliver one or both frames, hence the loop over whole frames.
      while (commands.size() < 2) {
        auto n = co_await pair.server->read(buf);
        if (!n || !*n) co_return;
        for (auto& ev : rx.receive(std::span(buf).first(*n)))
          if (ev.kind == Df1Event::Kind::Frame) commands.push_back(ev.body);
      }
      // In the frame body the TNS follows two station bytes, the command and the status, so its
      // low byte is at index 4.
      EXPECT_EQ(commands[0][4], 0x01);  // TNS 1, the command that timed out
      EXPECT_EQ(commands[1][4], 0x02);
      // The late answer to TNS 1 and the answer to TNS 2 in one chunk, with an ACK before.
      Bytes wire{kDle, kAck};
      for (Bytes body :
           {Bytes{0, 0, 0x4F, 0x00, 0x01, 0x00, 0xAA, 0xAA}, Bytes{0, 0, 0x4F, 0x00, 0x02, 0x00, 0x10, 0x20}}) {
        Bytes f = encode_df1_frame(body, Df1Check::Crc16);
        wire.insert(wire.end(), f.begin(), f.end());
      }
      (void)co_await pair.server->write(wire);
      // Each of the two reply frames has to be answered with its own DLE ACK, the stale one
      // included, which makes four bytes. They may come in several reads.
      Bytes acks;
      while (acks.size() < 4) {
        auto n = co_await pair.server->read(buf);
        if (!n || !*n) break;
        acks.insert(acks.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      EXPECT_EQ(acks, (Bytes{kDle, kAck, kDle, kAck}));
    };
    asio::co_spawn(co_await asio::this_coro::executor, plc(), asio::detached);
    auto second = co_await client.read(PcccFileType::N, 7, 0, 2);
    CO_ASSERT(second.has_value());
    EXPECT_EQ(*second, (Bytes{0x10, 0x20}));
    // The read can finish before the controller has seen the last ACK. The pause lets its
    // coroutine complete its checks before the locals it refers to are destroyed.
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
  });
}

// A damaged reply is answered with DLE NAK, and the read fails with its own error instead of
// waiting for the timeout.
TEST(AbxWire, Df1BadCheckSumIsRefusedWithNak) {
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await tcp_pair();
    AbxClient client(std::move(pair.client), {AbxFramingKind::Df1, Df1Check::Bcc}, PlcFamily::Slc500);
    auto plc = [&]() -> asio::awaitable<void> {
      Bytes buf(256);
      (void)co_await pair.server->read(buf);
      // The frame would be a valid answer to TNS 1 with data 01 02; the changed bit in the BCC is
      // its one fault.
      Bytes f = encode_df1_frame(Bytes{0, 0, 0x4F, 0x00, 0x01, 0x00, 0x01, 0x02}, Df1Check::Bcc);
      f.back() ^= 0x01;
      (void)co_await pair.server->write(f);
      auto n = co_await pair.server->read(buf);
      CO_ASSERT(n && *n == 2);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), (Bytes{kDle, kNak}));
    };
    asio::co_spawn(co_await asio::this_coro::executor, plc(), asio::detached);
    auto r = co_await client.read(PcccFileType::N, 7, 0, 2);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().display(), "protocol error: DF1 reply checksum failed");
    // Gives the controller coroutine time to receive and check the NAK, which it does after the
    // client's read may already have returned.
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
  });
}

// Fixes the names, defaults and field lists by which the rest of the program finds this protocol,
// so renaming one of them fails here.
TEST(AbxFactory, Descriptor) {
  SystemAbxFactory f;
  EXPECT_EQ(f.name(), "ABx");
  EXPECT_EQ(f.settings_view_id(), "io.abx.settings");
  EXPECT_EQ(f.supported_comm_types(),
            (std::vector<core::ECommType>{core::ECommType::TcpClient, core::ECommType::TcpServer,
                                          core::ECommType::Serial, core::ECommType::WebSerial}));
  EXPECT_FALSE(f.supports_memory_write());
  auto sys = f.create();
  EXPECT_EQ(sys->get("commNetPort"), 2222u);
  EXPECT_EQ(sys->get("plcFamily"), "Slc500");
  EXPECT_EQ(sys->get("df1Crc"), false);
  EXPECT_EQ(sys->get("swapWords"), false);
  // An unknown setting name yields null and is not an error.
  EXPECT_EQ(sys->get("nothing"), nullptr);
  ASSERT_EQ(f.settings_fields().size(), 3u);
  EXPECT_EQ(f.settings_fields()[0].name, "plcFamily");
  ASSERT_EQ(f.variable_fields().size(), 1u);
  EXPECT_EQ(f.variable_fields()[0].name, "AbxAddress");
  // Reading the settings never fails: a short family name is understood, an unknown one falls back
  // to Slc500, and a value of the wrong JSON type leaves the default, so the text "yes" does not
  // switch the CRC on.
  EXPECT_EQ(read_abx_settings({{"plcFamily", "ml"}}).family, PlcFamily::MicroLogix);
  EXPECT_EQ(read_abx_settings({{"plcFamily", "anything"}}).family, PlcFamily::Slc500);
  EXPECT_EQ(read_abx_settings({{"plcFamily", 5}, {"df1Crc", "yes"}}).df1_crc, false);
}

}  // namespace
}  // namespace korvidane::io::abx
