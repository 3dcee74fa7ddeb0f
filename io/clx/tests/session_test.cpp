/*
 * Runs the CLX client and the simulated controller against each other over TCP pairs, and checks
 * the values both sides report as well as the frames between them. The controller's end is served
 * by serve_client or by play, which records each frame in a Script and answers it from the test's
 * own function or from the controller's handle_frame. The client's end goes to connect_clx, or to
 * a bare ClxClient where a test sets time-outs or sequence counts itself. A ServerState shared
 * with the server gives the tests its request log and the switch for replies. The serving
 * coroutines are detached and use the test's objects, so a Script or server has to be declared
 * outside the run that uses it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io/clx/factory.hpp"
#include "io/clx/server.hpp"
#include "io/clx/session.hpp"
#include "io/clx/tests/tcp_fixture.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::clx {
namespace {

namespace asio = boost::asio;
using test::run;
using test::tcp_pair;

// Name and path are separate, so that several variables can lie on one tag, as "Bit3" and "Bit0"
// do on Flags.
core::Variable var(std::string name, std::string type, std::uint32_t bits, std::string path) {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.size_in_bits = bits;
  v.write = true;
  v.parameters["ClxPath"] = std::move(path);
  return v;
}

// The three settings choose how requests travel: over a connection or not, several to a packet or
// one by one, and along which route. Tests vary them while the variables stay the same.
core::SessionConfig config(std::vector<core::Variable> vars, bool connected, bool batch, std::string route = "1,0") {
  core::SessionConfig c;
  c.variables = std::move(vars);
  c.settings = core::JsonValue{{"connected", connected}, {"batch", batch}, {"routePath", route}};
  c.comm_type = core::ECommType::TcpClient;
  return c;
}

// The default state is made anew for each call, so servers share no log by accident. A test that
// reads the log or turns replies off passes a state it keeps hold of.
std::shared_ptr<ClxServer> make_server(
    const std::vector<core::Variable>& vars,
    std::shared_ptr<core::ServerState> state = std::make_shared<core::ServerState>()) {
  core::SessionConfig c;
  c.variables = vars;
  auto s = SystemClxFactory().build_server(c, std::move(state));
  return std::static_pointer_cast<ClxServer>(*s);
}

// Suspends the coroutine without blocking its thread, so the peer spawned on the same executor can
// go on meanwhile.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Gives null when no value has the name; otherwise a pointer into the caller's vector, which has
// to outlive it.
const core::PollValue* find(const std::vector<core::PollValue>& values, std::string_view name) {
  for (const auto& v : values)
    if (v.name_text() == name) return &v;
  return nullptr;
}

// ---- Simulated controller on the wire ------------------------------------------------

asio::awaitable<core::Bytes> read_frame(core::Comm& c) {
  // The header comes first because its length field, at offset 2, tells how many bytes follow it.
  // RegisterSession has 4 bytes of data, so its frame grows from 24 bytes to 28.
  core::Bytes f(kEncapHeaderSize);
  auto r = co_await core::read_full(c, f);
  // Empty bytes stand for a closed or failed link. No frame can be mistaken for that, since even
  // one without data has its header.
  if (!r || !*r) co_return core::Bytes{};
  f.resize(kEncapHeaderSize + core::WireReader(f).u16le_at(2));
  auto b = co_await core::read_full(c, std::span(f).subspan(kEncapHeaderSize));
  if (!b || !*b) co_return core::Bytes{};
  co_return f;
}

// Wraps a CIP message in a SendRRData frame, with a null address item before the data item as
// unconnected messages have. Requests and replies share this form, so rr_reply uses it too. The
// session handle is fixed at 1, the one the simulated controller is seen to give out in the tests
// below.
core::Bytes rr_frame(const core::Bytes& cip, std::uint64_t context) {
  EncapHeader h;
  h.command = cmd::kSendRRData;
  h.session_handle = 1;
  h.sender_context = context;
  h.data = CpfPacket{0, 0, {{cpf::kNullAddress, {}}, {cpf::kUnconnectedData, cip}}}.encode();
  return h.encode();
}

TEST(ServerFrames, RegisterRepliesOffPiecesAndPairs) {
  auto state = std::make_shared<core::ServerState>();
  auto server = make_server({var("Count", "int", 32, "Count")}, state);
  run([&]() -> asio::awaitable<void> {
    auto links = co_await tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, server->serve_client(std::move(links.server), false),
                   asio::detached);
    auto& c = *links.client;
    state->set_replies_enabled(false);
    // A write with replies off still changes the tag, is logged, and gets no reply.
    core::Bytes write = rr_frame(
        encode_write_tag(encode_symbolic_path(parse_tag_path("Count")->parts), {0xC4, 0}, 1, core::Bytes{7, 0, 0, 0}), 5);
    // Were this write answered after all, its reply would be the first frame read below, and the
    // check for RegisterSession's command would catch it.
    co_await c.write(write);
    // RegisterSession, sent in two pieces, is answered although replies are off.
    core::Bytes reg = EncapHeader{cmd::kRegisterSession, 0, 0, 9, 0, {1, 0, 0, 0}}.encode();
    // Ten bytes end inside the 24-byte header, and the pause gives the server time to meet that
    // part alone. It has to keep the piece and wait for the rest.
    co_await c.write(std::span(reg).first(10));
    co_await sleep_ms(50);
    co_await c.write(std::span(reg).subspan(10));
    core::Bytes got = co_await read_frame(c);
    EncapHeader h = EncapHeader::parse(got);
    CO_ASSERT(h.command == cmd::kRegisterSession);
    EXPECT_EQ(h.session_handle, 1u);
    // The context comes back unchanged, which is how a client matches a reply to its request.
    EXPECT_EQ(h.sender_context, 9u);
    EXPECT_EQ(h.data, (core::Bytes{1, 0, 0, 0}));
    auto log = state->request_log();
    // The one entry is the write: RegisterSession is answered but not logged. The reply just read
    // also shows that the server is past the write, so the tag can be checked without a wait.
    CO_ASSERT(log.size() == 1u);
    EXPECT_EQ(server->store().find_by_name("Count")->data, (core::Bytes{7, 0, 0, 0}));

    // Two frames in one write are answered in order.
    state->set_replies_enabled(true);
    core::Bytes read = encode_read_tag(encode_symbolic_path(parse_tag_path("Count")->parts), 1);
    // The two reads differ only in their contexts, 1 and 2, and those tell the order of the
    // replies.
    core::Bytes both = rr_frame(read, 1);
    core::Bytes second = rr_frame(read, 2);
    both.insert(both.end(), second.begin(), second.end());
    co_await c.write(both);
    EXPECT_EQ(EncapHeader::parse(co_await read_frame(c)).sender_context, 1u);
    EXPECT_EQ(EncapHeader::parse(co_await read_frame(c)).sender_context, 2u);
  });
  auto log = state->request_log();
  // One write and two reads; the registration is again not counted.
  ASSERT_EQ(log.size(), 3u);
  const auto& first = log.back();  // newest first
  ASSERT_EQ(first.data.size(), 3u);
  // 0x006F is SendRRData and 0x4D is Write Tag. The third pair marks a request that was carried
  // out while replies were off.
  EXPECT_EQ(first.data[0], (std::pair<std::string, std::string>{"Command", "0x006F"}));
  EXPECT_EQ(first.data[1], (std::pair<std::string, std::string>{"Service", "0x4D"}));
  EXPECT_EQ(first.data[2], (std::pair<std::string, std::string>{"DisabledReply", "true"}));
}

// The store is derived from the variables alone: a tag's type, size and name come from the type,
// bits and path of what lies on it.
TEST(ServerStore, BuiltFromVariables) {
  auto server = make_server({var("Bit", "Bool", 1, "Flags.3"), var("Arr", "int", 320, "Arr"),
                             var("Level", "float", 32, "Level"), var("Name", "Logix STRING", 704, "Name")});
  auto& store = server->store();
  // Reached only through a bit: as large as its type (DINT).
  EXPECT_EQ(store.find_by_name("Flags")->data.size(), 4u);
  EXPECT_EQ(store.find_by_name("Flags")->type, (CipType{0xC4, 0}));
  // 320 bits make 40 bytes, ten DINT elements.
  EXPECT_EQ(store.find_by_name("Arr")->data.size(), 40u);
  EXPECT_EQ(store.find_by_name("Level")->type, (CipType{0xCA, 0}));
  // A structure's type is given by two numbers, the structure code and the handle that tells which
  // structure it is; a client has to send both back when it writes the string.
  EXPECT_EQ(store.find_by_name("Name")->type, (CipType{kStructType, kLogixStringHandle}));
  // A Logix STRING has a 4-byte length, 82 characters and 2 bytes of padding, which makes 88 bytes
  // or 704 bits.
  EXPECT_EQ(store.find_by_name("Name")->data.size(), 88u);

  ASSERT_TRUE(server->write("Level", 1.5));
  ASSERT_TRUE(server->write("Bit", true));
  auto values = server->poll();
  EXPECT_EQ(find(values, "Level")->value, 1.5);
  EXPECT_EQ(find(values, "Bit")->value, true);
  // Bit 3 has the value 8, and Flags is little-endian, so it shows in the first byte while the
  // others stay 0.
  EXPECT_EQ(store.find_by_name("Flags")->data, (core::Bytes{0x08, 0, 0, 0}));
}

TEST(ServerStore, TwoSpellingsOfOneTag) {
  auto server =
      make_server({var("A", "int", 32, "Grid[1,2]"), var("B", "int", 32, "Grid[1, 2]"), var("C", "int", 32, "After")});
  // The space after the comma doesn't make another tag: three variables give Grid and After. With
  // a tag for each spelling, the write through B would not be seen through A.
  EXPECT_EQ(server->store().tags().size(), 2u);
  ASSERT_TRUE(server->write("B", 5));
  auto values = server->poll();
  EXPECT_EQ(find(values, "A")->value, 5);
  EXPECT_EQ(find(values, "B")->value, 5);
  // The write to Grid must leave the tag beside it as it was.
  EXPECT_EQ(find(values, "C")->value, 0);
}

// ---- Client session against the simulated controller --------------------------------

std::vector<core::Variable> plant() {
  // One variable for each way of lying on a tag: a whole scalar, an array too large for one reply,
  // a string, a bit of a word, a 16-bit value, a single array element and a BOOL tag of its own.
  // "Flags" and "Flag" are two different tags.
  return {var("Count", "int", 32, "Count"),   var("Level", "float", 32, "Level"),
          var("Arr", "int", 300 * 32, "Arr"), var("Name", "Logix STRING", 704, "Name"),
          var("Bit3", "Bool", 1, "Flags.3"),  var("Small", "short", 16, "Small"),
          var("Elem", "int", 32, "Grid[2]"),  var("Flag", "Bool", 1, "Flag")};
}

// The two settings are independent of each other, so the suite below runs all four pairs.
struct Mode {
  bool connected;
  bool batch;
};

class SessionRoundTrip : public ::testing::TestWithParam<Mode> {};

// Seeds the controller, polls, writes and polls again through one session, then looks into the
// request log to see that the mode was really used and not just accepted.
TEST_P(SessionRoundTrip, ReadsAndWritesEveryKind) {
  auto vars = plant();
  auto server_vars = vars;
  // The client is not given this variable. The test can therefore change Flags at the controller
  // without the client knowing of it.
  server_vars.push_back(var("Bit0", "Bool", 1, "Flags.0"));
  auto state = std::make_shared<core::ServerState>();
  auto server = make_server(server_vars, state);
  ASSERT_TRUE(server->write("Count", -5));
  ASSERT_TRUE(server->write("Level", 2.25));
  ASSERT_TRUE(server->write("Name", "pump"));
  {
    // A controller may show a true BOOL as 0xFF.
    server->store().find_by_name("Flag")->data = {0xFF};
    auto lock = server->store().lock();
    auto& arr = server->store().find_by_name("Arr")->data;
    // Only the low byte of each little-endian element is set, so element i reads as i % 256.
    for (std::size_t i = 0; i < 300; ++i) arr[4 * i] = static_cast<std::uint8_t>(i);
  }
  const Mode mode = GetParam();
  run([&]() -> asio::awaitable<void> {
    auto links = co_await tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, server->serve_client(std::move(links.server), false),
                   asio::detached);
    auto cfg = config(vars, mode.connected, mode.batch);
    auto session = co_await connect_clx(std::move(links.client), cfg);
    CO_ASSERT(session.has_value());
    auto values = co_await (*session)->poll();
    // Checked first for every variable, so that a failed read shows its own error and not just a
    // wrong value further down.
    for (const auto& v : values) EXPECT_TRUE(v.ok) << v.name_text() << ": " << v.error;
    EXPECT_EQ(find(values, "Count")->value, -5);
    EXPECT_EQ(find(values, "Level")->value, 2.25);
    EXPECT_EQ(find(values, "Name")->value, "pump");
    EXPECT_EQ(find(values, "Bit3")->value, false);
    // 1200 bytes arrive in fragments and fill the tag's image whole.
    bool seen_arr = false;
    for (const auto& area : (*session)->memory_blocks()) {
      if (area.key != "Arr") continue;
      seen_arr = true;
      // The fragments have to be joined into one block of 300 * 4 bytes; a block for each
      // fragment, or a lost tail, would fail here.
      CO_ASSERT(area.blocks.size() == 1u && area.blocks[0].bytes.size() == 1200u);
      // The low byte of the last element, 299 - 256 = 43, shows that the last fragment went to its
      // right place.
      EXPECT_EQ(area.blocks[0].bytes[4 * 299], 299 % 256);
    }
    EXPECT_TRUE(seen_arr);

    // The controller sets bit 0 after our read; our bit write must keep it.
    EXPECT_TRUE(server->write("Bit0", true));
    // Each item needs a different form on the wire: a whole tag, a bit within a word, a string
    // structure, a 16-bit value, an array element and a BOOL.
    std::vector<core::WriteItem> writes{{"Count", core::JsonValue(42)},       {"Bit3", core::JsonValue(true)},
                                        {"Name", core::JsonValue("valve 7")}, {"Small", core::JsonValue(-2)},
                                        {"Elem", core::JsonValue(9)},         {"Flag", core::JsonValue(false)}};
    auto w = co_await (*session)->write_pending(std::move(writes));
    EXPECT_TRUE(w.has_value()) << w.error().display();
    auto after = server->poll();
    EXPECT_EQ(find(after, "Count")->value, 42);
    EXPECT_EQ(find(after, "Name")->value, "valve 7");
    EXPECT_EQ(find(after, "Small")->value, -2);
    EXPECT_EQ(find(after, "Elem")->value, 9);
    // Bit 0 from the controller and bit 3 from the client give 0x01 + 0x08 = 0x09. Had the client
    // written back the word it polled earlier, with its own bit added, the result would be 0x08
    // and the controller's change lost.
    EXPECT_EQ(server->store().find_by_name("Flags")->data, (core::Bytes{0x09, 0, 0, 0}));
    // The tag held 0xFF; writing false has to clear the whole byte and not just its lowest bit,
    // which would leave 0xFE.
    EXPECT_EQ(server->store().find_by_name("Flag")->data, (core::Bytes{0x00}));
    // The string went out with its structure handle, so the write has not turned the tag into
    // another type.
    EXPECT_EQ(server->store().find_by_name("Name")->type, (CipType{kStructType, kLogixStringHandle}));

    values = co_await (*session)->poll();
    // This second poll goes over the wire, so it shows the bit as the controller now holds it.
    EXPECT_EQ(find(values, "Bit3")->value, true);
    auto* clx = static_cast<ClxSession*>(session->get());
    EXPECT_EQ(clx->client().connected(), mode.connected);
    co_await clx->close();
  });
  std::size_t packets = 0, unit = 0;
  // Each row begins with the encapsulation command and then the CIP service. 0x0A is Multiple
  // Service Packet and 0x0070 is SendUnitData, the command of connected messages. Unconnected
  // batches count as 0x0A too, so the log names the service inside an Unconnected Send.
  for (const auto& row : state->request_log()) {
    if (row.data[1].second == "0x0A") ++packets;
    if (row.data[0].second == "0x0070") ++unit;
  }
  // Comparing with the mode checks both directions: packets must appear when batching is on and
  // must be wholly absent when it is off.
  EXPECT_EQ(packets > 0, mode.batch);
  EXPECT_EQ(unit > 0, mode.connected);
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionRoundTrip,
                         ::testing::Values(Mode{true, true}, Mode{true, false}, Mode{false, true}, Mode{false, false}));

// One unknown tag among many must fail alone, and the requests must fill as few packets as the
// client's packing allows.
TEST(SessionBatch, PackingAndOneMissingTag) {
  std::vector<core::Variable> vars;
  for (int i = 0; i < 45; ++i) vars.push_back(var(fmt::format("T{}", i), "int", 32, fmt::format("T{}", i)));
  auto state = std::make_shared<core::ServerState>();
  auto server = make_server(vars, state);
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(server->write(fmt::format("T{}", i), i * 10));
  auto client_vars = vars;
  // At index 7 the missing tag falls in the middle of the first packet, with good tags on both
  // sides of it. The server was built from the list without it.
  client_vars.insert(client_vars.begin() + 7, var("Ghost", "int", 32, "Ghost"));
  run([&]() -> asio::awaitable<void> {
    auto links = co_await tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, server->serve_client(std::move(links.server), false),
                   asio::detached);
    auto session = co_await connect_clx(std::move(links.client), config(client_vars, true, true));
    CO_ASSERT(session.has_value());
    auto values = co_await (*session)->poll();
    EXPECT_EQ(find(values, "Ghost")->error, "CIP error 0x05: Path destination unknown (tag does not exist)");
    // Every value is checked against its own tag, as a result shifted by one entry after Ghost
    // would give a neighbour's value.
    for (int i = 0; i < 45; ++i) EXPECT_EQ(find(values, fmt::format("T{}", i))->value, i * 10);
  });
  std::size_t packets = 0;
  for (const auto& row : state->request_log()) packets += row.data[1].second == "0x0A";
  EXPECT_EQ(packets, 3u);  // 20, 20 and 6 entries
}

TEST(SessionBatch, CountFollowsTheTypeTheControllerReports) {
  // "Int64 BigEndian" has no CIP type: the first read asks for one element and
  // gets one DINT; from the reported type the next cycle asks for both.
  auto server = make_server({var("Wide", "int", 64, "Wide"), var("Other", "int", 32, "Other")});
  {
    auto lock = server->store().lock();
    // As one big-endian number of 64 bits this is 0x0000000100000002; to the controller it is two
    // DINT elements. The two halves differ, so swapped or repeated elements would show.
    server->store().find_by_name("Wide")->data = {0, 0, 0, 1, 0, 0, 0, 2};
  }
  run([&]() -> asio::awaitable<void> {
    auto links = co_await tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, server->serve_client(std::move(links.server), false),
                   asio::detached);
    auto cfg = config({var("Wide", "Int64 BigEndian", 64, "Wide"), var("Other", "int", 32, "Other")}, true, true);
    auto session = co_await connect_clx(std::move(links.client), cfg);
    CO_ASSERT(session.has_value());
    auto first = co_await (*session)->poll();
    // One DINT brings 4 of the 8 bytes needed. That has to be reported as a failure and not filled
    // up to a value.
    EXPECT_FALSE(find(first, "Wide")->ok);
    // The second round shows that the element count found from the reported type is kept and does
    // not fall back.
    for (int cycle = 0; cycle < 2; ++cycle) {
      auto values = co_await (*session)->poll();
      EXPECT_TRUE(find(values, "Wide")->ok) << find(values, "Wide")->error;
      EXPECT_EQ(find(values, "Wide")->value, 0x0000000100000002LL);
    }
  });
}

TEST(SessionConnect, RouteSettingIsChecked) {
  run([&]() -> asio::awaitable<void> {
    // Nothing serves the other end of this pair, so the setting has to be refused before the
    // client waits for any reply.
    auto links = co_await tcp_pair();
    auto session = co_await connect_clx(std::move(links.client), config({}, true, true, "1,256"));
    CO_ASSERT(!session.has_value());
    EXPECT_EQ(session.error().display(),
              "missing or invalid setting: routePath '1,256': '256' is not a number from 0 to 255");
  });
}

// ---- A scripted controller: records every request, answers as told --------------------

struct Script {
  // Frames in the order they arrived, each noted before it is answered, so an unanswered request
  // is here as well.
  std::vector<EncapHeader> seen;
  // Replies to one request (none to stay silent); the simulated controller by default.
  std::function<std::vector<core::Bytes>(const EncapHeader&)> answer;
  bool hang_up = false;  // close the link after the first answer
};

// Serves the link until it closes. The server may be null if the script has an answer function, as
// that is then used in its place. The script is held by reference and has to outlive the
// coroutine; the link belongs to the coroutine and goes away with it.
asio::awaitable<void> play(core::CommPtr link, Script& script, std::shared_ptr<ClxServer> server) {
  for (;;) {
    core::Bytes f = co_await read_frame(*link);
    if (f.empty()) co_return;
    EncapHeader h = EncapHeader::parse(f);
    script.seen.push_back(h);
    std::vector<core::Bytes> replies;
    if (script.answer)
      replies = script.answer(h);
    else if (core::Bytes r = server->handle_frame(h, true); !r.empty())
      replies.push_back(std::move(r));
    // Several replies to one request go out in the order given, so that a script can put a stray
    // reply ahead of the right one.
    for (const core::Bytes& r : replies) co_await link->write(r);
    // Returning gives up the link, and the client sees the connection close after whatever was
    // just sent.
    if (script.hang_up) co_return;
  }
}

// The CIP message of a SendRRData request.
core::Bytes cip_of(const EncapHeader& h) {
  const CpfPacket packet = CpfPacket::parse(h.data);
  // Frames without such an item, for example connected requests, give empty bytes. A script that
  // looks at every frame must check the size before it reads the service byte.
  const CpfItem* item = packet.find_item(cpf::kUnconnectedData);
  return item ? item->data : core::Bytes{};
}

// Takes the context from the request, as the client passes over a SendRRData reply with another
// one.
core::Bytes rr_reply(const EncapHeader& req, const core::Bytes& cip) { return rr_frame(cip, req.sender_context); }

// Each case stops the connection at a later stage or in another way, and the error has to name the
// stage or the status, not just say that connecting failed.
TEST(SessionConnect, RefusalsNameTheirStatus) {
  struct Case {
    const char* what;
    std::function<std::vector<core::Bytes>(const EncapHeader&)> answer;
    std::string error;
    bool hang_up = false;
  };
  const std::vector<Case> cases = {
      {"register refused",
       [](const EncapHeader& h) {
         // The refusal is in the status field of the encapsulation header, 0x69, with no CIP
         // message at all.
         return std::vector<core::Bytes>{EncapHeader{h.command, 0, 0x69, h.sender_context, 0, {}}.encode()};
       },
       "protocol error: RegisterSession refused with encapsulation status 0x0069"},
      {"forward open refused",
       [](const EncapHeader& h) {
         // Registration is accepted here so that the client gets as far as Forward Open.
         if (h.command == cmd::kRegisterSession)
           return std::vector<core::Bytes>{EncapHeader{h.command, 1, 0, h.sender_context, 0, h.data}.encode()};
         // The bytes are the reply service (0x5B with the reply bit 0x80), a reserved byte, the
         // status 0x01 and a count of 0 additional status words.
         return std::vector<core::Bytes>{rr_reply(h, core::Bytes{0xDB, 0, 0x01, 0})};
       },
       "CIP error 0x01: Connection failure"},
      {"forward open without id",
       [](const EncapHeader& h) {
         if (h.command == cmd::kRegisterSession)
           return std::vector<core::Bytes>{EncapHeader{h.command, 1, 0, h.sender_context, 0, h.data}.encode()};
         // Status 0 says the open succeeded, but 2 bytes follow where the 4-byte connection id
         // should be. The client must not make an id out of them.
         return std::vector<core::Bytes>{rr_reply(h, core::Bytes{0xDB, 0, 0, 0, 1, 2})};
       },
       "protocol error: Forward Open reply missing O->T connection id"},
      {"closed inside a body",
       [](const EncapHeader& h) {
         core::Bytes frame = EncapHeader{h.command, 1, 0, h.sender_context, 0, h.data}.encode();
         // The header still announces the full body, while the frame is cut to 26 bytes: the 24 of
         // the header and 2 of the body. With hang_up the link then closes, so the client is left
         // waiting inside a body.
         frame.resize(26);
         return std::vector<core::Bytes>{frame};
       },
       "connection closed by peer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    script.answer = c.answer;
    script.hang_up = c.hang_up;
    run([&]() -> asio::awaitable<void> {
      auto links = co_await tcp_pair();
      // The server may be null because each case brings its own answer function.
      asio::co_spawn(co_await asio::this_coro::executor, play(std::move(links.server), script, nullptr),
                     asio::detached);
      auto session = co_await connect_clx(std::move(links.client), config({}, true, true));
      CO_ASSERT(!session.has_value());
      EXPECT_EQ(session.error().display(), c.error);
    });
  }
}

// A session that is dropped without close() must still send Forward Close and unregister, or the
// controller would hold the connection until it times out. Two rounds are run to compare the
// identities of their connections.
TEST(SessionConnect, FreshSerialsAndConnectionGivenBack) {
  auto server = make_server({var("Count", "int", 32, "Count")});
  Script script;
  std::vector<core::Bytes> serials;
  for (int round = 0; round < 2; ++round) {
    script.seen.clear();
    run([&]() -> asio::awaitable<void> {
      auto links = co_await tcp_pair();
      asio::co_spawn(co_await asio::this_coro::executor, play(std::move(links.server), script, server), asio::detached);
      {
        auto session = co_await connect_clx(std::move(links.client), config({}, true, true, "1,0"));
        CO_ASSERT(session.has_value());
      }  // dropped: the session gives its connection back by itself
      // The closing exchange goes on after the session object is gone and needs this run to stay
      // alive while it does.
      co_await sleep_ms(200);
    });
    // In order: RegisterSession, Forward Open, Forward Close and UnRegisterSession. No variables
    // are configured, so no reads come between.
    ASSERT_EQ(script.seen.size(), 4u);
    EXPECT_EQ(script.seen[0].command, cmd::kRegisterSession);
    core::Bytes fo = cip_of(script.seen[1]);

    ASSERT_EQ(fo[0], svc::kLargeForwardOpen);
    // Connection path: route 01 00, then the Message Router.
    EXPECT_EQ(core::Bytes(fo.end() - 7, fo.end()), (core::Bytes{3, 1, 0, 0x20, 0x02, 0x24, 0x01}));
    // The first 6 bytes are the service, the path size and a 4-byte path. The next 10 are the two
    // timing bytes and two 4-byte connection ids. The 8 after those identify the connection:
    // serial, vendor and originator serial.
    serials.emplace_back(fo.begin() + 6 + 10, fo.begin() + 6 + 18);
    core::Bytes fc = cip_of(script.seen[2]);
    ASSERT_EQ(fc[0], svc::kForwardClose);
    // Forward Close has only the two timing bytes between its 6-byte head and the identity, hence
    // offset 8. The identity must equal the one opened, or the controller could not tell which
    // connection is meant.
    EXPECT_EQ(core::Bytes(fc.begin() + 8, fc.begin() + 16), serials.back());  // serial, vendor, originator serial
    EXPECT_EQ(script.seen[3].command, cmd::kUnRegisterSession);
    EXPECT_EQ(script.seen[3].session_handle, 1u);
  }
  // A new connection with the old identity could be taken for a repeat of the one before it.
  EXPECT_NE(serials[0], serials[1]);
}

TEST(SessionWrite, TypesTheControllerReported) {
  auto server = make_server({var("W", "short", 16, "Word"), var("D", "int", 32, "Plain")});
  // The client knows Word merely through one of its bits, and Plain through a type that names no
  // CIP type. What it may send therefore depends on what the controller has reported.
  const auto cfg = config({var("Bit", "Bool", 1, "Word.3"), var("Raw", "Int32 BigEndian", 32, "Plain")}, false, true);
  Script script;
  run([&]() -> asio::awaitable<void> {
    auto links = co_await tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, play(std::move(links.server), script, server), asio::detached);
    // Neither tag has a type among these variables.
    auto session = co_await connect_clx(std::move(links.client), cfg);
    CO_ASSERT(session.has_value());
    auto& s = **session;
    std::vector<core::WriteItem> early{core::WriteItem{std::string("Bit"), core::JsonValue(true)}};
    EXPECT_TRUE(co_await s.write_pending(std::move(early)));
    std::vector<core::WriteItem> raw{core::WriteItem{std::string("Raw"), core::JsonValue(1)}};
    // A Write Tag request has to state the type, and nothing has been read yet to learn it from,
    // so the write is refused without sending anything. The bit write above could go ahead because
    // its request carries masks and no type.
    auto refused = co_await s.write_pending(std::move(raw));
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().display(), "no CIP type known for tag 'Plain'");

    (void)co_await s.poll();
    // The same two variables again, now that the poll has brought the types of both tags.
    std::vector<core::WriteItem> late{core::WriteItem{std::string("Bit"), core::JsonValue(false)},
                                      core::WriteItem{std::string("Raw"), core::JsonValue(1)}};
    auto w = co_await s.write_pending(std::move(late));
    EXPECT_TRUE(w.has_value()) << w.error().display();
  });
  std::vector<std::size_t> masks;
  std::vector<core::Bytes> writes;
  for (const auto& h : script.seen) {
    core::Bytes cip = cip_of(h);
    // An Unconnected Send has 10 bytes ahead of the request it carries: service, path size, 4
    // bytes of path, two timing bytes and, at offset 8, the length of that request. Frames that
    // are shorter or of another service are skipped.
    if (cip.size() < 10 || cip[0] != svc::kUnconnectedSend) continue;
    core::Bytes inner(cip.begin() + 10, cip.begin() + 10 + core::WireReader(cip).u16le_at(8));
    // The embedded request's data starts after its service byte, its path size byte and the path,
    // whose size is counted in 16-bit words: a path of 3 words puts the data at 2 + 6 = 8.
    const std::size_t data = 2 + 2 * static_cast<std::size_t>(inner[1]);
    // A Read-Modify-Write request's data starts with the size of its masks in bytes.
    if (inner[0] == svc::kReadModifyWrite) masks.push_back(core::WireReader(inner).u16le_at(data));
    if (inner[0] == svc::kWriteTag) writes.emplace_back(inner.begin() + data, inner.end());
  }
  // Before any read only the written byte is known; after it, the INT's width.
  EXPECT_EQ(masks, (std::vector<std::size_t>{1, 2}));
  // Of the two writes to Raw just the second reached the wire, which confirms that the refused one
  // sent nothing.
  ASSERT_EQ(writes.size(), 1u);
  // Type 0xC4 and count 1 are little-endian as CIP has them, while the value 1 is in the
  // big-endian order that the variable asks for.
  EXPECT_EQ(writes[0], (core::Bytes{0xC4, 0, 1, 0, 0, 0, 0, 1}));
  // The bit was set by the early write and cleared by the late one, so the word is back at 0.
  EXPECT_EQ(server->store().find_by_name("Word")->data, (core::Bytes{0, 0}));
}

// A tag of 1200 bytes is written in three pieces, each taken as it comes; the
// controller refuses the second: the variable the first piece held whole is
// written, the one it was writing fails alone.
TEST(SessionWrite, EachPieceOfATagHasItsOwnOutcome) {
  // Both variables start at byte 0 of the same tag: Head covers bytes 0 to 3, all within the first
  // piece, and Arr covers the whole 1200 bytes.
  const std::vector<core::Variable> vars{var("Head", "int", 32, "Arr"), var("Arr", "int", 300 * 32, "Arr")};
  auto server = make_server(vars);
  const auto cfg = config(vars, false, false);
  Script script;
  std::size_t pieces = 0;
  script.answer = [&](const EncapHeader& h) {
    const core::Bytes cip = cip_of(h);
    // The embedded service is at offset 10, after the Unconnected Send's head. The counter comes
    // last in the condition, so it goes up for fragmented writes alone and other requests don't
    // shift which one is refused.
    if (cip.size() > 10 && cip[0] == svc::kUnconnectedSend && cip[10] == svc::kWriteTagFragmented && ++pieces == 2)
      return std::vector<core::Bytes>{rr_reply(h, core::Bytes{svc::kWriteTagFragmented | 0x80, 0, 0x02, 0})};
    return std::vector<core::Bytes>{server->handle_frame(h, true)};
  };
  run([&]() -> asio::awaitable<void> {
    auto links = co_await tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, play(std::move(links.server), script, server), asio::detached);
    auto session = co_await connect_clx(std::move(links.client), cfg);
    CO_ASSERT(session.has_value());
    std::vector<core::WriteItem> writes{{"Arr", core::JsonValue(7)}, {"Head", core::JsonValue(5)}};
    auto w = co_await (*session)->write_pending(std::move(writes));
    CO_ASSERT(!w.has_value());
    const std::string refused = "CIP error 0x02: Resource unavailable";
    EXPECT_EQ(w.error().display(), refused);
    using R = core::WriteBatchPart::Result;
    // The parts are read through a pointer on the next line, so the test has to stop here if the
    // error carries none.
    CO_ASSERT(w.error().write_parts() != nullptr);
    EXPECT_EQ(*w.error().write_parts(),
              (std::vector<core::WriteBatchPart>{{R::Written, {"Head"}, ""}, {R::Failed, {"Arr"}, refused}}));
    // The third piece is not sent once the second has been refused.
    EXPECT_EQ(pieces, 2u);
    // The first piece stays in the controller although the write as a whole reports an error. It
    // holds Head's 5 over Arr's 7, as Head came later in the list.
    EXPECT_EQ(server->store().find_by_name("Arr")->data[0], 5);
  });
}

// Answers like the simulated controller, the `slow`-th frame (from 0) after 500 ms.
asio::awaitable<void> answer_one_late(core::CommPtr link, std::shared_ptr<ClxServer> server, int slow) {
  // Counts the frames from this link, with RegisterSession as number 0. Passing 2 for slow
  // therefore delays the reply to the second read.
  for (int n = 0;; ++n) {
    core::Bytes f = co_await read_frame(*link);
    if (f.empty()) co_return;
    if (n == slow) co_await sleep_ms(500);
    if (core::Bytes r = server->handle_frame(EncapHeader::parse(f), true); !r.empty()) co_await link->write(r);
  }
}

TEST(ClientExchange, TimeOutRunsFromEachRequest) {
  auto server = make_server({var("Count", "int", 32, "Count")});
  // A reply 500 ms into a 1 s time-out is taken, though the request before it
  // went out 1.2 s before the reply came.
  run([&]() -> asio::awaitable<void> {
    auto links = co_await tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, answer_one_late(std::move(links.server), server, 2),
                   asio::detached);
    // Unconnected, so there is no Forward Open and the frames are the registration and then the
    // reads.
    ClxClient client(std::move(links.client), {1, 0}, false, std::chrono::milliseconds(1000));
    CO_ASSERT(co_await client.register_session());
    const core::Bytes path = *client.tag_path("Count");
    CO_ASSERT((co_await client.read_tag(path, 1, 4)).has_value());
    // Together with the 500 ms of the late reply this makes 1.2 s since the first read. A time-out
    // counted from that read, or from registration, would run out before the reply came.
    co_await sleep_ms(700);
    auto late = co_await client.read_tag(path, 1, 4);
    EXPECT_TRUE(late.has_value()) << late.error().display();
    co_await client.close();
  });
  // Closing waits for the Forward Close reply as long as its own limit, also
  // when the requests before it had a longer time-out.
  Script script;
  // Everything but Forward Close is answered, so the client opens its connection and reads
  // normally, then gets silence when it closes.
  script.answer = [&](const EncapHeader& h) {
    if (h.command == cmd::kSendRRData && cip_of(h).size() > 1 && cip_of(h)[0] == svc::kForwardClose)
      return std::vector<core::Bytes>{};
    return std::vector<core::Bytes>{server->handle_frame(h, true)};
  };
  run(
      [&]() -> asio::awaitable<void> {
        auto links = co_await tcp_pair();
        asio::co_spawn(co_await asio::this_coro::executor, play(std::move(links.server), script, server),
                       asio::detached);
        ClxClient client(std::move(links.client), {}, true, std::chrono::seconds(30));
        CO_ASSERT(co_await client.register_session());
        CO_ASSERT(co_await client.forward_open());
        CO_ASSERT((co_await client.read_tag(*client.tag_path("Count"), 1, 4)).has_value());
        // The requests have 30 s, this close 300 ms, and the run itself 10 s. If close waited for
        // the longer time-out, the run's limit would be passed first.
        co_await client.close(std::chrono::milliseconds(300));
        EXPECT_FALSE(client.is_ok());
      },
      std::chrono::seconds(10));
}

TEST(ClientExchange, MatchingTimeoutAndSequenceWrap) {
  auto server = make_server({var("Count", "int", 32, "Count")});
  Script script;
  // The answer function holds both by reference, so the test changes its behaviour while the link
  // is up: one stale reply at first, silence later.
  bool stale = true, silent = false;
  script.answer = [&](const EncapHeader& h) {
    std::vector<core::Bytes> out;
    if (silent) return out;
    if (stale && h.command == cmd::kSendRRData) {
      // A well-formed, successful read reply with the value 99, wrong only in its context. It goes
      // out ahead of the real reply, so a client that took the first frame to arrive would return
      // 99.
      out.push_back(rr_frame(core::Bytes{0xCC, 0, 0, 0, 0xC4, 0, 99, 0, 0, 0}, h.sender_context + 100));
      stale = false;
    }
    out.push_back(server->handle_frame(h, true));
    return out;
  };
  run([&]() -> asio::awaitable<void> {
    auto links = co_await tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, play(std::move(links.server), script, server), asio::detached);
    ClxClient client(std::move(links.client), {1, 0}, false, std::chrono::milliseconds(300));
    CO_ASSERT(co_await client.register_session());
    auto path = client.tag_path("Count");
    // A reply to somebody else's request is passed over.
    auto got = co_await client.read_tag(*path, 1, 4);
    CO_ASSERT(got.has_value());
    // The tag was never written, so 0 is the controller's own answer and not the stray 99.
    EXPECT_EQ(got->value, (core::Bytes{0, 0, 0, 0}));
    // Unconnected requests travel inside an Unconnected Send along the route.
    EXPECT_EQ(cip_of(script.seen.back()),
              encode_unconnected_send(encode_read_tag_fragmented(*path, 1, 0), core::Bytes{1, 0}));

    silent = true;
    auto lost = co_await client.read_tag(*path, 1, 4);
    CO_ASSERT(!lost.has_value());
    EXPECT_EQ(lost.error().display(), "no reply within 0.3 s");
    // After a time-out the client counts itself as failed, since a reply that came later could no
    // longer be expected in its place.
    EXPECT_FALSE(client.is_ok());
  });

  // Connected requests: the 65536th carries sequence count 0.
  script = Script{};
  run([&]() -> asio::awaitable<void> {
    auto links = co_await tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, play(std::move(links.server), script, server), asio::detached);
    ClxClient client(std::move(links.client), {1, 0}, true);
    CO_ASSERT(co_await client.register_session());
    CO_ASSERT(co_await client.forward_open());
    // The next request would have number 65536, which does not fit the 16-bit count and wraps to
    // 0. The read must succeed with that count too.
    client.set_sequence_count(65535);
    auto got = co_await client.read_tag(*client.tag_path("Count"), 1, 4);
    EXPECT_TRUE(got.has_value());
    co_await client.close();
  });
  ASSERT_GE(script.seen.size(), 3u);
  {
    // A connected request refused in its encapsulation fails at once, not after the time-out.
    Script refusing;
    refusing.answer = [&](const EncapHeader& h) {
      // Registration and Forward Open use other commands and go to the controller, so the
      // connection is up before the read is refused.
      if (h.command != cmd::kSendUnitData) return std::vector<core::Bytes>{server->handle_frame(h, true)};
      // The reply has no data and hence no sequence count to match it by; the status in the header
      // alone has to end the wait.
      return std::vector<core::Bytes>{EncapHeader{h.command, h.session_handle, 0x64, 0, 0, {}}.encode()};
    };
    run(
        [&]() -> asio::awaitable<void> {
          auto links = co_await tcp_pair();
          asio::co_spawn(co_await asio::this_coro::executor, play(std::move(links.server), refusing, server),
                         asio::detached);
          ClxClient client(std::move(links.client), {1, 0}, true);
          CO_ASSERT(co_await client.register_session());
          CO_ASSERT(co_await client.forward_open());
          auto got = co_await client.read_tag(*client.tag_path("Count"), 1, 4);
          CO_ASSERT(!got.has_value());
          EXPECT_EQ(got.error().display(), "protocol error: request refused with encapsulation status 0x0064");
        },
        std::chrono::seconds(5));
  }
  // The third frame of the earlier connected run, after RegisterSession and Forward Open, is the
  // read that was sent with the wrapped count.
  const EncapHeader& unit = script.seen[2];
  EXPECT_EQ(unit.command, cmd::kSendUnitData);
  const CpfPacket packet = CpfPacket::parse(unit.data);
  const CpfItem* data = packet.find_item(cpf::kConnectedData);
  ASSERT_NE(data, nullptr);
  // A connected data item begins with the 2-byte sequence count, before the CIP request.
  EXPECT_EQ(core::WireReader(data->data).u16le_at(0), 0);
}

}  // namespace
}  // namespace korvidane::io::clx

namespace korvidane::io::clx {
namespace {

// Read replies whose length or count fields claim more than the reply holds:
// every variable the reply was for reads as a protocol error, never a value.
TEST(SessionPoll, RepliesThatClaimMoreThanTheyCarry) {
  // Offsets into a SendRRData reply's data: the CPF head and the null address
  // item (8 + 4 bytes), the data item's head (type, length), then the CIP reply.
  constexpr std::size_t kCpfCount = 6, kDataItemLength = 14, kCip = 16;
  // A CIP reply starts with its service, a reserved byte, the status and the number of additional
  // status words, at offset 3. With no such words, a multiple service reply goes on with its count
  // at 4 and its first offset at 6.
  constexpr std::size_t kCipExtraWords = kCip + 3, kMultiCount = kCip + 4, kMultiFirstOffset = kCip + 6;
  // Overwrites a field in place, low byte first, and leaves the size of the reply as it was, so
  // that just the claim is changed.
  const auto set_u16 = [](core::Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  struct Case {
    const char* what;
    bool batch;  // two tags in one Multiple Service Packet, else one Read Tag
    std::function<void(core::Bytes& data)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"CPF item count one more than carried", false, [&](core::Bytes& d) { set_u16(d, kCpfCount, 3); },
       "reply's item list claims more than its"},
      {"data item length past the frame", false,
       [&](core::Bytes& d) { set_u16(d, kDataItemLength, static_cast<std::uint16_t>(d.size())); },
       "reply's item list claims more than its"},
      {"additional status words past the reply", false, [&](core::Bytes& d) { d[kCipExtraWords] = 0x7F; },
       "CIP reply's additional status of 127 words runs past its"},
      {"multiple service count past its offsets", true, [&](core::Bytes& d) { set_u16(d, kMultiCount, 200); },
       "multi-service reply offset out of range"},
      {"multiple service offset past the reply", true, [&](core::Bytes& d) { set_u16(d, kMultiFirstOffset, 0xFFF0); },
       "multi-service reply offset out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = make_server({var("A", "int", 32, "A"), var("B", "int", 32, "B")});
    Script script;
    script.answer = [&](const EncapHeader& h) {
      // The controller's real reply is taken apart and encoded again after the edit. The outer
      // frame stays whole, so the client reads all of it and has to find the false claim further
      // in.
      EncapHeader reply = EncapHeader::parse(server->handle_frame(h, true));
      const core::Bytes cip = cip_of(h);
      // The reply to RegisterSession has to stay as it is, or the session would fail before there
      // is anything to poll.
      const bool read = !cip.empty() && (cip[0] == svc::kReadTag || cip[0] == svc::kReadTagFragmented ||
                                         cip[0] == svc::kMultipleService);
      if (h.command == cmd::kSendRRData && read) c.edit(reply.data);
      return std::vector<core::Bytes>{reply.encode()};
    };
    std::vector<core::Variable> vars{var("a", "Int32 LittleEndian", 32, "A")};
    if (c.batch) vars.push_back(var("b", "Int32 LittleEndian", 32, "B"));
    run([&]() -> asio::awaitable<void> {
      auto links = co_await tcp_pair();
      asio::co_spawn(co_await asio::this_coro::executor, play(std::move(links.server), script, server),
                     asio::detached);
      auto session = co_await connect_clx(std::move(links.client), config(vars, false, c.batch, ""));
      CO_ASSERT(session.has_value());
      auto values = co_await (*session)->poll();
      // A failed read still gives one value for each variable; none may drop out of the list.
      CO_ASSERT(values.size() == vars.size());
      for (const auto& v : values) {
        // On failure the message shows the value that was wrongly made out of the damaged reply.
        EXPECT_FALSE(v.ok) << v.name_text() << " = " << v.value.dump();
        EXPECT_NE(v.error.find("protocol error"), std::string::npos) << v.error;
        // The second text is the case's own, so an error from some other check does not pass for
        // the one meant here.
        EXPECT_NE(v.error.find(c.error), std::string::npos) << v.error;
      }
    });
  }
}

TEST(ClxFactory, DescriptorAndDefaults) {
  SystemClxFactory f;
  EXPECT_EQ(f.name(), "CLX");
  EXPECT_EQ(f.settings_view_id(), "io.clx.settings");
  EXPECT_EQ(f.default_comm_type(), core::ECommType::TcpClient);
  EXPECT_EQ(f.supported_comm_types(),
            (std::vector<core::ECommType>{core::ECommType::TcpClient, core::ECommType::TcpServer}));
  std::vector<std::string> names;
  for (const auto& field : f.settings_fields()) names.push_back(field.name);
  // The order is checked as well as the names, since the list is compared as a whole.
  EXPECT_EQ(names, (std::vector<std::string>{"routePath", "connected", "batch"}));
  ASSERT_EQ(f.variable_fields().size(), 1u);
  EXPECT_EQ(f.variable_fields()[0].name, "ClxPath");
  EXPECT_EQ(f.variable_fields()[0].label, "Tag");
  auto sys = f.create();
  EXPECT_EQ(sys->name(), "CLX");
  EXPECT_EQ(sys->get("commNetHostname"), "");
  // A system fresh from the factory has the standard EtherNet/IP port but no host name, which is
  // left to be filled in.
  EXPECT_EQ(sys->get("commNetPort"), 44818u);
  // The same defaults that the round-trip tests use: the route 1,0, a connection, and batching.
  EXPECT_EQ(sys->get("routePath"), "1,0");
  EXPECT_EQ(sys->get("connected"), true);
  EXPECT_EQ(sys->get("batch"), true);
}

}  // namespace
}  // namespace korvidane::io::clx

KV_COROUTINE_FRAMES_END
