// The OPC UA client against node-opcua's server: every built-in type read and
// written, Bad statuses, logins, subscriptions, browse, a silent read, a
// dropped link, sessions freed on close, and a clean tshark decode.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "comm/ws/ws_client.hpp"
#include "io/opc-ua/browse.hpp"
#include "io/opc-ua/factory.hpp"
#include "io/opc-ua/opcua_session.hpp"
#include "io/opc-ua/tests/peer_support.hpp"
#include "tests/support/peers_required.hpp"
#include "io/opc-ua/tests/tcp_fixture.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::opcua {
namespace {

namespace asio = boost::asio;
using core::JsonValue;
using test::run;

// node-opcua's server on a PKI folder of its own: servers of tests running at
// the same time never write one folder together.
struct PeerPki {
  test::TempDir pki;
};
// The order of the bases matters: PeerPki comes first, so the folder exists before the server's
// constructor is given its path, and it is destroyed after the server.
struct Peer : PeerPki, test::NodeOpcuaServer {
  explicit Peer(std::vector<std::string> extra = {})
      : NodeOpcuaServer(pki.path, std::move(extra), std::chrono::seconds(60)) {}
};

// DataType is set only when a type is given. With none, as in these tests, a write relies on the
// type learned from an earlier read.
core::Variable var(std::string name, std::string node, std::string type = "", std::string type_name = "") {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type_name);
  v.parameters["NodeId"] = std::move(node);
  if (!type.empty()) v.parameters["DataType"] = std::move(type);
  return v;
}

core::SessionConfig config_for(std::uint16_t port, std::vector<core::Variable> vars,
                               JsonValue settings = JsonValue::object()) {
  core::SessionConfig c;
  c.variables = std::move(vars);
  c.settings = std::move(settings);
  c.connection = JsonValue{{"hostname", "127.0.0.1"}, {"port", port}};
  c.comm_type = core::ECommType::TcpClient;
  return c;
}

// Opens a TCP link and builds a session on it, login included, so a refused login comes back as
// this function's error. c is held by reference across the awaits and must outlive them. The
// factory is static and so does not go away with this coroutine's frame.
asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> connect(const core::SessionConfig& c) {
  comm::tcp::CommTcpClientConnector connector("127.0.0.1", c.connection["port"].get<std::uint16_t>(),
                                              core::MessageLog());
  auto link = co_await connector.open();
  if (!link) co_return std::unexpected(core::IoError(link.error()));
  static const SystemOpcUaFactory factory;
  co_return co_await factory.build_session(std::move(*link), c);
}

// Waits on a timer of the coroutine's own executor, so other work there can go on, which blocking
// the thread would prevent.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

std::vector<core::WriteItem> items(std::vector<std::pair<std::string, JsonValue>> list) {
  std::vector<core::WriteItem> out;
  for (auto& [n, v] : list) out.push_back(core::WriteItem{n, v});
  return out;
}

// Tests can then look values up by name. The key is read before the value is moved, because
// std::move is only a cast and the move happens in the assignment. Looking up an absent name with
// [] yields a default entry, so it takes a size check to notice one.
std::map<std::string, core::PollValue> by_name(std::vector<core::PollValue> values) {
  std::map<std::string, core::PollValue> out;
  for (auto& v : values) out[v.name_text()] = std::move(v);
  return out;
}

const char* kTypes[] = {"Boolean",    "SByte",         "Byte",          "Int16",      "UInt16", "Int32",     "UInt32",
                        "Int64",      "UInt64",        "Float",         "Double",     "String", "DateTime",  "Guid",
                        "ByteString", "LocalizedText", "QualifiedName", "StatusCode", "NodeId", "Int32Array"};

TEST(OpcUaPeer, ReadsAndWritesEveryBuiltInType) {
  REQUIRE_NODE_OPCUA();
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  std::vector<core::Variable> vars;
  for (const char* t : kTypes) vars.push_back(var(t, std::string("ns=1;s=") + t));
  // Four nodes that go wrong in different ways: a type the client does not decode, an id the
  // server does not know, an id the client cannot parse, and a node that can be read but not
  // written.
  vars.push_back(var("Xml", "ns=1;s=Xml"));
  vars.push_back(var("Missing", "ns=1;s=NoSuchNode"));
  vars.push_back(var("Typo", "ns=1;x=Int16"));
  vars.push_back(var("Locked", "ns=1;s=Locked"));
  auto cfg = config_for(peer.port(), vars);
  // The values probe conversions. "12.9" is text for a Byte and must arrive as 12, UInt16 gets its
  // maximum, Int64 needs more than 32 bits, UInt64 lies above the signed 64-bit range, and the
  // last digit of the DateTime would be lost in a double, which holds every integer only up to
  // 2^53 (about 9.0e15).
  auto writes = items({{"Boolean", false},
                       {"SByte", -7},
                       {"Byte", "12.9"},
                       {"Int16", 321},
                       {"UInt16", 65535},
                       {"Int32", 42},
                       {"UInt32", 5},
                       {"Int64", -9000000000},
                       {"UInt64", 18000000000000000000ull},
                       {"Float", 0.25},
                       {"Double", -1.5},
                       {"String", "bye"},
                       {"DateTime", 133485408000000001},
                       {"Int32Array", JsonValue::parse("[4,5]")}});
  auto too_big = items({{"Byte", 300}});
  // The good Int32 write shares the call with the refused one, so the error has to name the right
  // variable.
  auto locked_write = items({{"Int32", 1}, {"Locked", 1}});
  auto typo_write = items({{"Typo", 1}});
  auto unknown_write = items({{"Nobody", 1}});
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(cfg);
    CO_ASSERT(s.has_value());
    auto& session = **s;
    auto values = by_name(co_await session.poll());
    EXPECT_EQ(values.size(), vars.size());
    // These are the values the server starts with, so the peer must be fresh. UInt32 and the two
    // 64-bit values do not fit in a signed 32-bit number, StatusCode 2150891520 is 0x80340000, and
    // DateTime stays a raw integer instead of a date text.
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"Boolean", "true"},
        {"SByte", "-5"},
        {"Byte", "200"},
        {"Int16", "-1234"},
        {"UInt16", "54321"},
        {"Int32", "-123456"},
        {"UInt32", "4000000000"},
        {"Int64", "-4294967298"},
        {"UInt64", "4294967298"},
        {"Float", "1.5"},
        {"Double", "2.25"},
        {"String", "\"hello\""},
        {"DateTime", "133485408000000000"},
        {"Guid", "\"72962B91-FA75-4AE6-8D28-B404DC7DAF63\""},
        {"ByteString", "[1,2,3]"},
        {"LocalizedText", "\"Pump\""},
        {"QualifiedName", "\"Q\""},
        {"StatusCode", "2150891520"},
        {"NodeId", "\"ns=1;s=Plant\""},
        {"Int32Array", "[1,2,3]"},
        {"Locked", "7"}};
    for (const auto& e : expected) {
      const auto& v = values[e.first];
      EXPECT_TRUE(v.ok) << e.first << ": " << v.error;
      EXPECT_EQ(v.value, JsonValue::parse(e.second)) << e.first;
    }
    // One bad value fails its own variable only.
    EXPECT_EQ(values["Xml"].error, "unsupported Variant built-in type id 16");
    EXPECT_EQ(values["Missing"].error, "BadNodeIdUnknown");
    EXPECT_EQ(values["Typo"].error, "NodeId \"ns=1;x=Int16\": unknown id kind \"x\"");

    // Writes use the types learned from the reads.
    auto w = co_await session.write_pending(writes);
    // gtest evaluates the streamed text only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(w.has_value()) << w.error().display();
    auto after = by_name(co_await session.poll());
    EXPECT_EQ(after["Boolean"].value, JsonValue(false));
    EXPECT_EQ(after["SByte"].value, JsonValue(-7));
    EXPECT_EQ(after["Byte"].value, JsonValue(12));
    EXPECT_EQ(after["UInt16"].value, JsonValue(65535));
    EXPECT_EQ(after["Int64"].value, JsonValue(-9000000000));
    EXPECT_EQ(after["UInt64"].value, JsonValue(18000000000000000000ull));
    EXPECT_EQ(after["Float"].value, JsonValue(0.25));
    EXPECT_EQ(after["String"].value, JsonValue("bye"));
    EXPECT_EQ(after["DateTime"].value, JsonValue(133485408000000001));
    EXPECT_EQ(after["Int32Array"].value, JsonValue::parse("[4,5]"));

    // Refused before sending: out of range for the learned type.
    auto range = co_await session.write_pending(too_big);
    EXPECT_EQ(range.error().display(), "value 300 out of range for Byte");
    auto locked = co_await session.write_pending(locked_write);
    EXPECT_EQ(locked.error().display(), "write \"Locked\" failed: BadNotWritable (0x803B0000)");
    auto typo = co_await session.write_pending(typo_write);
    EXPECT_EQ(typo.error().display(), "NodeId \"ns=1;x=Int16\": unknown id kind \"x\"");
    auto unknown = co_await session.write_pending(unknown_write);
    EXPECT_EQ(unknown.error().display(), "unknown variable \"Nobody\"");
    // Refused writes are not link failures: the session stays usable.
    EXPECT_TRUE(session.is_ok());
    // Four write calls failed, yet one counts as bad: the Locked write is the one that came back
    // with a status from the server.
    EXPECT_EQ(session.poll_stats().write.bad, 1u);
  });
}

TEST(OpcUaPeer, LoginsUseTheMatchingTokenPolicy) {
  REQUIRE_NODE_OPCUA();
  Peer peer;
  Peer clear_peer({"--unsecure-password"});
  ASSERT_NE(peer.port(), 0);
  ASSERT_NE(clear_peer.port(), 0);
  struct Case {
    std::uint16_t port;
    const char* user;
    const char* password;
    bool ok;
  };
  // The secure peer's None endpoint asks for the password encrypted with its
  // certificate; the other offers a clear-text policy first.
  const Case cases[] = {
      {peer.port(), "", "", true},
      {peer.port(), "operator", "secret", true},
      {peer.port(), "operator", "wrong", false},
      {clear_peer.port(), "operator", "secret", true},
      {clear_peer.port(), "operator", "wrong", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password + " on " + std::to_string(c.port));
    auto cfg =
        config_for(c.port, {var("Int16", "ns=1;s=Int16")}, JsonValue{{"user", c.user}, {"password", c.password}});
    // A wrong password has to fail while connecting, with a service fault. The poll after a good
    // login shows that the session works and not only that it opened.
    run([&]() -> asio::awaitable<void> {
      auto s = co_await connect(cfg);
      EXPECT_EQ(s.has_value(), c.ok);
      if (!s) {
        EXPECT_TRUE(s.error().display().starts_with("service fault: Bad")) << s.error().display();
        co_return;
      }
      auto v = co_await (*s)->poll();
      EXPECT_TRUE(v[0].ok) << v[0].error;
    });
  }
}

// node-opcua allows ten sessions; a closed session must be freed at once.
TEST(OpcUaPeer, EndedSessionsAndBrowsesFreeTheServer) {
  REQUIRE_NODE_OPCUA();
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  auto cfg = config_for(peer.port(), {var("Int16", "ns=1;s=Int16")});
  // Twelve rounds go past the limit of ten, so sessions left open would make a later connect fail.
  // No close is called here: the session is destroyed when the coroutine ends, and that has to be
  // enough.
  for (int i = 0; i < 12; ++i) {
    run([&]() -> asio::awaitable<void> {
      auto s = co_await connect(cfg);
      CO_ASSERT(s.has_value());
      auto v = co_await (*s)->poll();
      EXPECT_TRUE(v[0].ok) << i << ": " << v[0].error;
    });
  }
  core::Registry registry;
  registry.add_comm(std::make_unique<comm::tcp::CommTcpClientFactory>());
  const JsonValue no_settings = JsonValue::object();
  for (int i = 0; i < 12; ++i) {
    // Odd rounds use an id that cannot be parsed and even rounds a well-formed id the server does
    // not know, so two different failures are covered.
    std::optional<std::string> node = i % 2 ? "x=1" : "ns=1;s=NoSuchNode";
    run([&]() -> asio::awaitable<void> {
      // The failure paths close the session too.
      auto bad = co_await opc_ua_browse(registry, cfg.connection, no_settings, core::ECommType::TcpClient, node);
      EXPECT_FALSE(bad.has_value());
    });
  }
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(cfg);
    EXPECT_TRUE(s.has_value()) << s.error().display();
  });
}

TEST(OpcUaPeer, Browse) {
  REQUIRE_NODE_OPCUA();
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  core::Registry registry;
  registry.add_comm(std::make_unique<comm::tcp::CommTcpClientFactory>());
  JsonValue conn{{"hostname", "127.0.0.1"}, {"port", peer.port()}};
  JsonValue unknown_policy{{"securityPolicy", "Basic128"}};
  const JsonValue none = JsonValue::object();
  // blank and absent are different inputs: one is an optional holding spaces, the other holds
  // nothing. A browse with blank has to list the Objects folder.
  std::optional<std::string> blank = "  ", plant_node = "ns=1;s=Plant", bad = "x=1", nope = "ns=1;s=Nope", absent;
  run([&]() -> asio::awaitable<void> {
    auto objects = co_await opc_ua_browse(registry, conn, none, core::ECommType::TcpClient, blank);
    CO_ASSERT(objects.has_value());
    // No order of the entries is assumed: the loop scans them all and the two flags remember what
    // was found. i=2253 is the standard Server object; node class 1 is an object, and class 2
    // further down is a variable.
    bool server = false, plant = false;
    for (const auto& e : *objects) {
      if (e["nodeId"] == std::string("i=2253")) server = e["nodeClass"] == 1 && e["isVariable"] == false;
      if (e["nodeId"] == std::string("ns=1;s=Plant"))
        plant = e["browseName"] == std::string("Plant") && e["displayName"] == std::string("Plant");
    }
    EXPECT_TRUE(server) << objects->dump();
    EXPECT_TRUE(plant) << objects->dump();

    auto folder = co_await opc_ua_browse(registry, conn, none, core::ECommType::TcpClient, plant_node);
    CO_ASSERT(folder.has_value());
    bool int16 = false;
    for (const auto& e : *folder)
      if (e["nodeId"] == std::string("ns=1;s=Int16")) {
        int16 = e["isVariable"] == true && e["nodeClass"] == 2;
        // Comparing the dumped text also fixes the order of the keys and rules out extra fields.
        EXPECT_EQ(
            e.dump(),
            R"({"nodeId":"ns=1;s=Int16","displayName":"Int16","browseName":"Int16","nodeClass":2,"isVariable":true})");
      }
    EXPECT_TRUE(int16);

    // Each call fails for its own reason and with its own text: an id that does not parse, a
    // status from the server, a transport missing from the registry, which was given only TCP, and
    // an unknown policy name.
    auto bad_id = co_await opc_ua_browse(registry, conn, none, core::ECommType::TcpClient, bad);
    EXPECT_EQ(bad_id.error(), "invalid NodeId: NodeId \"x=1\": unknown id kind \"x\"");
    auto unknown = co_await opc_ua_browse(registry, conn, none, core::ECommType::TcpClient, nope);
    EXPECT_EQ(unknown.error(), "browse failed: BadNodeIdUnknown (0x80340000)");
    auto no_transport = co_await opc_ua_browse(registry, conn, none, core::ECommType::WebSocket, absent);
    EXPECT_EQ(no_transport.error(), "no transport factory for WebSocket");
    auto refused = co_await opc_ua_browse(registry, conn, unknown_policy, core::ECommType::TcpClient, absent);
    EXPECT_EQ(refused.error(), "unknown securityPolicy \"Basic128\"");
  });
}

TEST(OpcUaPeer, SubscriptionDeliversChangesWithoutReads) {
  REQUIRE_NODE_OPCUA();
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  auto cfg =
      config_for(peer.port(),
                 {var("Counter", "ns=1;s=Counter"), var("Int32", "ns=1;s=Int32"), var("Missing", "ns=1;s=NoSuchNode")},
                 JsonValue{{"subscribe", true}, {"publishingIntervalMs", 50}});
  auto write99 = items({{"Int32", 99}});
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(cfg);
    CO_ASSERT(s.has_value());
    // The cast is unchecked and relies on the factory having built an OpcUaSession; the
    // subscription is reached through that type.
    auto& session = static_cast<OpcUaSession&>(**s);
    auto first = co_await session.poll();
    CO_ASSERT(session.subscription().has_value());
    EXPECT_TRUE(first[0].ok) << first[0].error;
    EXPECT_EQ(first[1].value, JsonValue(-123456));
    EXPECT_EQ(first[2].error, "monitored item not created");
    auto start = first[0].value.get<std::uint64_t>();
    std::uint64_t last = start;
    auto w = co_await session.write_pending(write99);
    EXPECT_TRUE(w.has_value());
    bool saw_write = false;
    // Counter moves on the server without any write from here. The loop ends once it has advanced
    // by three, from 10 to 13 for example, and the written 99 has come back, in whichever order.
    // Twenty polls are the upper limit.
    for (int i = 0; i < 20 && (last < start + 3 || !saw_write); ++i) {
      auto v = co_await session.poll();
      if (v[0].ok) last = v[0].value.get<std::uint64_t>();
      if (v[1].value == JsonValue(99)) saw_write = true;
      EXPECT_EQ(v[2].error, "monitored item not created");
    }
    EXPECT_GE(last, start + 3);
    EXPECT_TRUE(saw_write);
    // The missing item reports its error in every poll but is not counted as a bad read.
    EXPECT_EQ(session.poll_stats().read.bad, 0u);
  });
}

TEST(OpcUaPeer, SilentReadAndDroppedLinkEndTheSession) {
  REQUIRE_NODE_OPCUA();
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  auto silent = config_for(peer.port(), {var("Silent", "ns=1;s=Silent")});
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(silent);
    CO_ASSERT(s.has_value());
    auto& session = static_cast<OpcUaSession&>(**s);
    // A limit of one second keeps the wait short, and the number reappears in the expected
    // message.
    session.channel().set_request_limit(std::chrono::milliseconds(1000));
    auto v = co_await session.poll();
    EXPECT_EQ(v[0].error, "comm error: i/o error: no response within 1000 ms");
    // A request that gets no answer ends the session, not just the one value.
    EXPECT_FALSE(session.is_ok());
  });
  auto cfg = config_for(peer.port(), {var("Int16", "ns=1;s=Int16")});
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(cfg);
    CO_ASSERT(s.has_value());
    // The server is killed outright while the session is open, so it cannot close the connection
    // in an orderly way at the protocol level. The poll must still return a failed value and leave
    // the session marked as ended.
    peer.kill();
    auto v = co_await (*s)->poll();
    EXPECT_FALSE(v[0].ok);
    EXPECT_FALSE((*s)->is_ok());
  });
}

TEST(OpcUaPeer, CaptureDecodesCleanly) {
  REQUIRE_NODE_OPCUA();
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  test::TempDir dir;
  // The capture is set up before the first connection, or the opening handshake would be missing
  // from it.
  test::Capture capture("tcp port " + std::to_string(peer.port()), dir.path);
  KV_REQUIRE_CAPTURE(capture);
  auto cfg = config_for(peer.port(), {var("Int16", "ns=1;s=Int16"), var("String", "ns=1;s=String")});
  auto sub = config_for(peer.port(), {var("Counter", "ns=1;s=Counter")},
                        JsonValue{{"subscribe", true}, {"publishingIntervalMs", 50}});
  auto write5 = items({{"Int16", 5}});
  // s stays alive until the end, so the capture holds two connections at once: one that reads and
  // writes, and one with a subscription.
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(cfg);
    CO_ASSERT(s.has_value());
    (void)co_await (*s)->poll();
    (void)co_await (*s)->write_pending(write5);
    auto t = co_await connect(sub);
    CO_ASSERT(t.has_value());
    for (int i = 0; i < 3; ++i) (void)co_await (*t)->poll();
  });
  // The server's port is only known at run time, so tshark is told to decode it as opcua.
  auto r = capture.check("tcp.port==" + std::to_string(peer.port()) + ",opcua", "opcua");
  // An empty capture would also show no problems, so a minimum of packets is asked for.
  EXPECT_GT(r.packets, 10);
  EXPECT_EQ(r.problems, "");
}

// The server ends a subscription whose client stops publishing for its
// lifetime; the session makes a new one instead of failing every poll.
TEST(OpcUaPeer, DroppedSubscriptionIsCreatedAgain) {
  REQUIRE_NODE_OPCUA();
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  auto cfg = config_for(peer.port(), {var("Counter", "ns=1;s=Counter")},
                        JsonValue{{"subscribe", true}, {"publishingIntervalMs", 50}});
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await connect(cfg);
        CO_ASSERT(s.has_value());
        auto& session = static_cast<OpcUaSession&>(**s);
        (void)co_await session.poll();
        CO_ASSERT(session.subscription().has_value());
        // The id is kept because a new subscription is recognised by having a different one.
        auto first_id = session.subscription()->subscription_id;
        // No poll runs during this time, which is what lets the subscription run out.
        co_await sleep_ms(8000);  // beyond the subscription's lifetime
        bool recreated = false;
        for (int i = 0; i < 5 && !recreated; ++i) {
          auto v = co_await session.poll();
          // All three are needed: a good value, a subscription in place, and an id other than the
          // first. Up to five polls are allowed, so the very first one after the pause need not
          // succeed.
          recreated = v[0].ok && session.subscription() && session.subscription()->subscription_id != first_id;
        }
        EXPECT_TRUE(recreated);
        EXPECT_TRUE(session.is_ok());
      },
      std::chrono::seconds(60));
}

// A session with more variables than one chunk of the server's buffer holds:
// its Read and its Write go out in as many requests as the buffer needs.
TEST(OpcUaPeer, ReadsAndWritesMoreVariablesThanOneChunkHolds) {
  REQUIRE_NODE_OPCUA();
  constexpr int kNodes = 10000;
  Peer peer({"--bulk", std::to_string(kNodes)});
  ASSERT_NE(peer.port(), 0);
  std::vector<core::Variable> vars;
  std::vector<core::WriteItem> writes;
  for (int i = 0; i < kNodes; ++i) {
    vars.push_back(var("Bulk" + std::to_string(i), "ns=1;s=Bulk" + std::to_string(i)));
    // Node i starts at i and is written i + 0.5, so each node has its own value in both rounds.
    // Requests left out or answers joined in the wrong order would show, and these halves are
    // exact in a double.
    writes.push_back(core::WriteItem{"Bulk" + std::to_string(i), JsonValue(i + 0.5)});
  }
  auto cfg = config_for(peer.port(), vars);
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await connect(cfg);
        CO_ASSERT(s.has_value());
        auto& session = **s;
        // The size check does not stop the function, so the loop is bounded by the real size as
        // well. It returns at the first mismatch, to report one failure instead of thousands.
        auto check = [&](const std::vector<core::PollValue>& values, double offset) {
          EXPECT_EQ(values.size(), static_cast<std::size_t>(kNodes));
          for (int i = 0; i < kNodes && i < static_cast<int>(values.size()); ++i)
            if (!values[i].ok || values[i].value != JsonValue(i + offset)) {
              ADD_FAILURE() << "Bulk" << i << ": " << values[i].error << " " << values[i].value.dump();
              return;
            }
        };
        check(co_await session.poll(), 0.0);
        auto w = co_await session.write_pending(writes);
        EXPECT_TRUE(w.has_value()) << w.error().display();
        check(co_await session.poll(), 0.5);
        EXPECT_EQ(session.poll_stats().read.bad, 0u);
      },
      std::chrono::seconds(60));
}

// OPC UA over a WebSocket link (no subprotocol), through a bridge to the server.
TEST(OpcUaPeer, WebSocketLink) {
  REQUIRE_NODE_OPCUA();
  Peer peer;
  ASSERT_NE(peer.port(), 0);
  test::TempDir dir;
  // The bridge is given the peer's port as its argument and prints its own port on a line
  // beginning with PORT.
  test::Child bridge({"node", test::source_path("tests/peers/opcua/ws_bridge.js"), std::to_string(peer.port())}, {},
                     dir.path + "/bridge.log");
  std::uint16_t ws_port = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ws_port == 0 && std::chrono::steady_clock::now() < deadline) {
    auto out = bridge.output();
    // Waiting for the line break keeps a half-written number from being read: 5123 could otherwise
    // be taken as 51. The text before the number, "PORT ", is five characters long.
    if (auto p = out.find("PORT "); p != std::string::npos && out.find('\n', p) != std::string::npos)
      ws_port = static_cast<std::uint16_t>(std::stoi(out.substr(p + 5)));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(ws_port, 0) << bridge.output();
  std::string endpoint = "ws://127.0.0.1:" + std::to_string(ws_port) + "/ua";
  core::SessionConfig cfg;
  cfg.variables = {var("String", "ns=1;s=String")};
  // A WebSocket connection is described by an endpoint and has no port entry, so connect() cannot
  // be used and its steps are written out below.
  cfg.connection = JsonValue{{"endpoint", endpoint}};
  cfg.comm_type = core::ECommType::WebSocket;
  run([&]() -> asio::awaitable<void> {
    comm::ws::CommWsClientConnector connector(endpoint, core::MessageLog());
    auto link = co_await connector.open();
    CO_ASSERT(link.has_value());
    static const SystemOpcUaFactory factory;
    auto s = co_await factory.build_session(std::move(*link), cfg);
    CO_ASSERT(s.has_value());
    auto v = co_await (*s)->poll();
    EXPECT_EQ(v[0].value, JsonValue("hello")) << v[0].error;
  });
}

}  // namespace
}  // namespace korvidane::io::opcua

KV_COROUTINE_FRAMES_END
