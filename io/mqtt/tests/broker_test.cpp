#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <fstream>
#include <thread>

#include "core/coroutine_frames.hpp"
#include "io/mqtt/broker.hpp"
#include "io/mqtt/session.hpp"
#include "io/mqtt/tests/fixture.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::mqtt {
namespace {

namespace asio = boost::asio;
using core::JsonValue;
using std::chrono::milliseconds;
using test::RawPeer;
using test::run;
using test::topic_var;
using V = ProtocolVersion;

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

struct BrokerFixture {
  std::shared_ptr<core::ServerState> state = std::make_shared<core::ServerState>();
  std::shared_ptr<MqttBroker> broker;

  explicit BrokerFixture(JsonValue settings = JsonValue::object(), std::vector<core::Variable> vars = {},
                         BrokerLimits limits = {}) {
    core::SessionConfig config;
    config.settings = std::move(settings);
    config.variables = std::move(vars);
    broker = std::make_shared<MqttBroker>(config, state, limits);
  }

  // A raw client link served by the broker.
  asio::awaitable<RawPeer> attach(V version = V::V311, bool internal = false) {
    auto links = co_await test::tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, broker->serve_client(std::move(links.server), internal),
                   asio::detached);
    co_return RawPeer(std::move(links.client), version);
  }

  // Attached and logged in; the CONNACK is checked.
  // Arguments without destructors: g++ 12 mishandles temporaries that live across a co_await.
  asio::awaitable<RawPeer> login(const char* id, bool clean = true, V version = V::V311, std::uint16_t keep_alive = 0,
                                 const Will* will = nullptr, bool present = false) {
    auto peer = co_await attach(version);
    Connect hello{version, id, clean, keep_alive, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (will != nullptr) hello.will = *will;
    const Packet packet = hello;
    co_await peer.send(packet);
    auto ack = co_await peer.expect<ConnAck>();
    EXPECT_TRUE(ack && ack->code == 0 && ack->session_present == present);
    co_return peer;
  }
};

// Arguments without destructors: g++ 12 mishandles temporaries that live across a co_await.
asio::awaitable<void> subscribe(RawPeer& peer, const char* filter, int qos, const char* filter2 = nullptr,
                                int qos2 = 0) {
  Subscribe request{1, {}};
  request.filters.emplace_back(filter, static_cast<std::uint8_t>(qos));
  if (filter2 != nullptr) request.filters.emplace_back(filter2, static_cast<std::uint8_t>(qos2));
  const Packet packet = request;
  co_await peer.send(packet);
  auto ack = co_await peer.expect<SubAck>();
  EXPECT_TRUE(ack && ack->packet_id == 1 && ack->codes.size() == request.filters.size());
}

TEST(MqttBroker, RefusesWhatIsNotALogin) {
  run([]() -> asio::awaitable<void> {
    BrokerFixture f;
    auto ping_first = co_await f.attach();
    {
      const Packet packet_ = PingReq{};
      co_await ping_first.send(packet_);
    }
    EXPECT_TRUE(co_await ping_first.ends());
  });
  run([]() -> asio::awaitable<void> {
    // A client that never sends CONNECT is closed after the limit.
    BrokerLimits limits;
    limits.connect_wait = milliseconds(200);
    BrokerFixture f(JsonValue::object(), {}, limits);
    auto silent = co_await f.attach();
    EXPECT_TRUE(co_await silent.ends(milliseconds(2000)));
  });
}

TEST(MqttBroker, Credentials) {
  struct Case {
    JsonValue settings;
    std::optional<std::string> user, pass;
    V version;
    std::uint8_t code;
  };
  const Case cases[] = {
      {{{"username", "op"}, {"password", "pw"}}, "op", std::nullopt, V::V311, 5},
      {{{"username", "op"}, {"password", "pw"}}, "op", std::nullopt, V::V5, 0x87},
      {{{"username", "op"}, {"password", "pw"}}, "op", "pw", V::V311, 0},
      {{{"username", " op "}, {"password", " pw\t"}}, "op", "pw", V::V311, 0},  // trimmed as the client trims
      {{{"allowAnonymous", false}}, "anyone", std::nullopt, V::V311, 0},
      {{{"allowAnonymous", false}}, std::nullopt, std::nullopt, V::V31, 5},
      {JsonValue::object(), std::nullopt, std::nullopt, V::V311, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump() + " " + c.user.value_or("-"));
    run([&]() -> asio::awaitable<void> {
      BrokerFixture f(c.settings);
      auto peer = co_await f.attach(c.version);
      {
        const Packet packet_ = Connect{c.version, "id", true, 0, c.user, c.pass, std::nullopt, std::nullopt};
        co_await peer.send(packet_);
      }
      auto ack = co_await peer.expect<ConnAck>();
      CO_ASSERT(ack);
      EXPECT_EQ(ack->code, c.code);
      if (c.code != 0) {
        EXPECT_TRUE(co_await peer.ends());
      }
    });
  }
}

TEST(MqttBroker, RetainedMessagesLatestValuesAndWrites) {
  run([]() -> asio::awaitable<void> {
    BrokerFixture f(JsonValue{{"payloadFormat", "Text"}},
                    {topic_var("ab", "a/b"), topic_var("wild", "a/+"), topic_var("out", "w/x", "String")});
    auto pub = co_await f.login("pub");
    {
      const Packet packet_ = Publish{"a/b", std::uint16_t{3}, text("42"), 2, true, false};
      co_await pub.send(packet_);
    }
    auto rec = co_await pub.expect<PubRec>();
    CO_ASSERT(rec && rec->packet_id == 3);
    {
      const Packet packet_ = PubRel{3};
      co_await pub.send(packet_);
    }
    EXPECT_TRUE(co_await pub.expect<PubComp>());

    auto values = f.broker->poll();
    EXPECT_EQ(values[0].value, 42);
    EXPECT_EQ(values[1].value, nullptr) << "a wildcard topic never has a latest payload";
    EXPECT_EQ(f.state->ext_reads(), 1u);
    auto log = f.state->request_log();
    CO_ASSERT(log.size() == 1u);

    // A late subscriber gets the retained message, retain set, QoS limited by its grant.
    auto sub = co_await f.login("sub");
    co_await subscribe(sub, "a/#", 1);
    auto retained = co_await sub.expect<Publish>();
    CO_ASSERT(retained);
    EXPECT_EQ(retained->topic, std::string("a/b"));
    EXPECT_TRUE(retained->retain);
    EXPECT_EQ(retained->qos, 1);
    EXPECT_EQ(retained->payload, text("42"));

    // An empty retained payload removes it; the latest payload becomes empty.
    {
      const Packet packet_ = Publish{"a/b", std::nullopt, {}, 0, true, false};
      co_await pub.send(packet_);
    }
    auto live = co_await sub.expect<Publish>();
    CO_ASSERT(live);
    EXPECT_FALSE(live->retain);
    EXPECT_EQ(f.broker->poll()[0].value, std::string(""));
    auto later = co_await f.login("later");
    co_await subscribe(later, "a/b", 2);
    EXPECT_FALSE(co_await later.next(milliseconds(200)));

    // A write is retained: a client that subscribes afterwards receives it.
    EXPECT_TRUE(f.broker->write("out", "hello").has_value());
    EXPECT_EQ(f.broker->write("wild", 1).error().display(),
              std::string("cannot write 'wild': its topic 'a/+' holds a wildcard"));
    auto reader = co_await f.login("reader");
    co_await subscribe(reader, "w/x", 0);
    auto written = co_await reader.expect<Publish>();
    CO_ASSERT(written);
    EXPECT_EQ(written->payload, text("hello"));
    EXPECT_EQ(f.broker->poll()[2].value, std::string("hello"));
  });
}

TEST(MqttBroker, OverlappingSubscriptionsDeliverOnce) {
  run([]() -> asio::awaitable<void> {
    BrokerFixture f;
    auto sub = co_await f.login("sub", true, V::V5);
    co_await subscribe(sub, "a/#", 2, "a/+", 0);
    auto pub = co_await f.login("pub");
    {
      const Packet packet_ = Publish{"a/b", std::uint16_t{1}, text("1"), 1, false, false};
      co_await pub.send(packet_);
    }
    EXPECT_TRUE(co_await pub.expect<PubAck>());
    auto got = co_await sub.expect<Publish>();
    CO_ASSERT(got);
    EXPECT_EQ(got->qos, 1);
    EXPECT_FALSE(co_await sub.next(milliseconds(200)));
    const Unsubscribe leave{2, std::vector<std::string>{std::string("a/#"), std::string("a/+")}};
    co_await sub.send(leave);
    EXPECT_TRUE(co_await sub.expect<UnsubAck>());
    {
      const Packet packet_ = Publish{"a/b", std::nullopt, text("2"), 0, false, false};
      co_await pub.send(packet_);
    }
    EXPECT_FALSE(co_await sub.next(milliseconds(200)));
  });
}

TEST(MqttBroker, StoredSessionKeepsMissedQosOneMessages) {
  run([]() -> asio::awaitable<void> {
    BrokerFixture f;
    {
      auto sub = co_await f.login("keep", false);
      co_await subscribe(sub, "s/#", 1);
      {
        const Packet packet_ = Disconnect{};
        co_await sub.send(packet_);
      }
      EXPECT_TRUE(co_await sub.ends());
    }
    while (f.broker->stored_session_count() == 0) co_await test::sleep_for(milliseconds(5));
    auto pub = co_await f.login("pub");
    {
      const Packet packet_ = Publish{"s/1", std::uint16_t{1}, text("missed"), 1, false, false};
      co_await pub.send(packet_);
    }
    {
      const Packet packet_ = Publish{"s/2", std::nullopt, text("lost"), 0, false, false};
      co_await pub.send(packet_);
    }
    EXPECT_TRUE(co_await pub.expect<PubAck>());
    auto back = co_await f.login("keep", false, V::V311, 0, nullptr, true);
    auto missed = co_await back.expect<Publish>();
    CO_ASSERT(missed);
    EXPECT_EQ(missed->payload, text("missed"));
    EXPECT_FALSE(co_await back.next(milliseconds(200))) << "QoS 0 is not kept";
    // The subscriptions came back too.
    {
      const Packet packet_ = Publish{"s/3", std::nullopt, text("live"), 0, false, false};
      co_await pub.send(packet_);
    }
    auto live = co_await back.expect<Publish>();
    CO_ASSERT(live);
    EXPECT_EQ(live->payload, text("live"));
    // Two matching subscriptions of a stored session still queue a message once.
    co_await subscribe(back, "s/#", 1, "s/+", 1);
    {
      const Packet bye = Disconnect{};
      co_await back.send(bye);
    }
    EXPECT_TRUE(co_await back.ends());
    while (f.broker->stored_session_count() == 0) co_await test::sleep_for(milliseconds(5));
    {
      const Packet once = Publish{"s/4", std::uint16_t{2}, text("once"), 1, false, false};
      co_await pub.send(once);
    }
    EXPECT_TRUE(co_await pub.expect<PubAck>());
    back = co_await f.login("keep", false, V::V311, 0, nullptr, true);
    int copies = 0;
    while (auto packet = co_await back.next(milliseconds(200))) copies += std::holds_alternative<Publish>(*packet);
    EXPECT_EQ(copies, 1);
    // A clean login drops the stored session.
    {
      const Packet packet_ = Disconnect{};
      co_await back.send(packet_);
    }
    EXPECT_TRUE(co_await back.ends());
    while (f.broker->stored_session_count() == 0) co_await test::sleep_for(milliseconds(5));
    auto clean = co_await f.login("keep", true);
    EXPECT_EQ(f.broker->stored_session_count(), 0u);
  });
}

TEST(MqttBroker, SilentClientLosesItsLinkAndLeavesItsWill) {
  run(
      []() -> asio::awaitable<void> {
        BrokerFixture f;
        auto watcher = co_await f.login("watcher");
        co_await subscribe(watcher, "will/#", 0);
        const Will will_silent{"will/silent", text("gone"), 0, false};
        auto silent = co_await f.login("silent", true, V::V5, 1, &will_silent);
        auto will = co_await watcher.expect<Publish>(milliseconds(4000));
        CO_ASSERT(will);
        EXPECT_EQ(will->topic, std::string("will/silent"));
        auto bye = co_await silent.expect<Disconnect>();
        CO_ASSERT(bye);
        EXPECT_EQ(bye->reason, kReasonKeepAliveTimeout);
        // A DISCONNECT leaves no will.
        const Will will_polite{"will/polite", text("gone"), 0, false};
        auto polite = co_await f.login("polite", true, V::V311, 0, &will_polite);
        {
          const Packet packet_ = Disconnect{};
          co_await polite.send(packet_);
        }
        EXPECT_FALSE(co_await watcher.next(milliseconds(300)));
      },
      std::chrono::seconds(20));
}

TEST(MqttBroker, MalformedPacketsCloseOnlyThatClient) {
  const std::pair<Bytes, std::uint8_t> cases[] = {
      {{0x30, 0x04, 0x00, 0x02, 0xC3, 0x28}, kReasonMalformed},
      {{0x30, 0x80, 0x80, 0x80, 0x80}, kReasonMalformed},
      {{0x00, 0x00}, kReasonProtocolError},
      {{0x30, 0x81, 0x80, 0x40}, kReasonPacketTooLarge},
      {{0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, kReasonProtocolError},
  };
  for (const auto& [bytes, reason] : cases) {
    SCOPED_TRACE(static_cast<int>(reason));
    run([&]() -> asio::awaitable<void> {
      BrokerFixture f;
      auto sub = co_await f.login("sub");
      co_await subscribe(sub, "#", 0);
      const Will will_bad{"will", text("w"), 0, false};
      auto bad = co_await f.login("bad", true, V::V5, 0, &will_bad);
      co_await bad.send_bytes(bytes);
      auto bye = co_await bad.expect<Disconnect>();
      CO_ASSERT(bye);
      EXPECT_EQ(bye->reason, reason);
      EXPECT_TRUE(co_await bad.ends());
      // Others see only the will, never the bad packet.
      auto will = co_await sub.expect<Publish>();
      CO_ASSERT(will);
      EXPECT_EQ(will->topic, std::string("will"));
      EXPECT_FALSE(co_await sub.next(milliseconds(100)));
      EXPECT_EQ(f.state->ext_reads(), 0u);
    });
  }
}

TEST(MqttBroker, ALengthThatClaimsMoreThanItsPacketNeverReadsTheNext) {
  // Each length or count inside a request, claiming more than its packet holds,
  // with a PINGREQ right behind it in the same write. Read past its end, the
  // request would take the PINGREQ as its own bytes; it is refused instead, the
  // link closes and the PINGREQ is never answered.
  struct Case {
    const char* what;
    bool logged_in;
    Bytes bytes;
  };
  const Case cases[] = {
      {"CONNECT protocol name", false, {0x10, 0x02, 0x00, 0x04}},
      {"CONNECT client id", false, {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x00, 0x00, 0x05}},
      {"CONNECT will topic", false,
       {0x10, 0x0F, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x06, 0x00, 0x00, 0x00, 0x01, 'c', 0x00, 0x03}},
      {"CONNECT will payload", false,
       {0x10, 0x12, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x06, 0x00, 0x00, 0x00, 0x01, 'c', 0x00, 0x01, 'w', 0x00,
        0x04}},
      {"CONNECT user name", false,
       {0x10, 0x0F, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x82, 0x00, 0x00, 0x00, 0x01, 'c', 0x00, 0x07}},
      {"CONNECT password", false,
       {0x10, 0x12, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, 0x00, 0x00, 0x01, 'c', 0x00, 0x01, 'u', 0x00,
        0x03}},
      {"CONNECT 5.0 properties", false,
       {0x10, 0x0B, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x00, 0x07}},
      {"PUBLISH topic", true, {0x30, 0x03, 0x00, 0x09, 'a'}},
      {"PUBLISH packet id", true, {0x32, 0x04, 0x00, 0x01, 'a', 0x00}},
      {"SUBSCRIBE filter", true, {0x82, 0x05, 0x00, 0x01, 0x00, 0x08, 'a'}},
      {"SUBSCRIBE options", true, {0x82, 0x05, 0x00, 0x01, 0x00, 0x01, 'a'}},
      {"UNSUBSCRIBE filter", true, {0xA2, 0x05, 0x00, 0x01, 0x00, 0x08, 'a'}},
      {"PUBACK packet id", true, {0x40, 0x01, 0x00}},
      {"PUBREL packet id", true, {0x62, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&]() -> asio::awaitable<void> {
      BrokerFixture f;
      // No co_await inside a conditional expression: g++ 12 miscompiles it.
      std::optional<RawPeer> peer;
      if (c.logged_in) {
        peer.emplace(co_await f.login("liar"));
      } else {
        peer.emplace(co_await f.attach());
      }
      Bytes bytes = c.bytes;
      const Bytes ping = {0xC0, 0x00};  // PINGREQ
      bytes.insert(bytes.end(), ping.begin(), ping.end());
      co_await peer->send_bytes(bytes);
      while (auto packet = co_await peer->next(milliseconds(3000))) {
        EXPECT_FALSE(std::holds_alternative<PingResp>(*packet)) << "the request read the PINGREQ behind it";
        EXPECT_FALSE(std::holds_alternative<ConnAck>(*packet)) << "a lying CONNECT logged in";
      }
      EXPECT_TRUE(peer->closed()) << "the link stays open after a request that lies";
    });
  }
}

TEST(MqttBroker, ASlowSubscriberIsCutOffAndItsSessionKeepsTheMessages) {
  run([]() -> asio::awaitable<void> {
    BrokerLimits limits;
    limits.outbox_messages = 4;
    limits.session_messages = 50;
    BrokerFixture f(JsonValue::object(), {}, limits);
    auto slow = co_await f.login("slow", false);
    co_await subscribe(slow, "q", 1);
    // Publish straight into the broker, faster than the outbox drains.
    for (int i = 0; i < 200; ++i) f.broker->publish("q", text(std::to_string(i)), 1, false);
    std::vector<int> seen;
    while (auto packet = co_await slow.next(milliseconds(1000))) {
      if (auto* p = std::get_if<Publish>(&*packet))
        seen.push_back(std::stoi(std::string(p->payload.begin(), p->payload.end())));
    }
    EXPECT_LT(seen.size(), 200u);
    while (f.broker->stored_session_count() == 0) co_await test::sleep_for(milliseconds(5));
    auto back = co_await f.login("slow", false, V::V311, 0, nullptr, true);
    while (auto packet = co_await back.next(milliseconds(300))) {
      if (auto* p = std::get_if<Publish>(&*packet))
        seen.push_back(std::stoi(std::string(p->payload.begin(), p->payload.end())));
    }
    // Bounded: the newest 50 of what was not written stay; the order holds.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 199);
    EXPECT_GE(seen.size(), 50u);
  });
}

// The most a socket pair on this machine holds in its kernel buffers.
std::size_t socket_buffers_max() {
  std::size_t most = 0;
  for (const char* path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ifstream in(path);
    std::size_t low = 0, initial = 0, high = 0;
    in >> low >> initial >> high;
    most += high;
  }
  return most;
}

// Subscribers that stop reading while messages go on: each is disconnected, having
// cost the broker no more than its byte bound (what it can still read once it looks
// again is what the broker held for it plus its socket's buffers), or, when its
// messages stay under that bound, once a write to it has taken the send limit. A
// subscriber that reads gets every message meanwhile.
TEST(MqttBroker, StalledSubscribersAreBoundedInBytesAndTime) {
  struct Case {
    std::size_t payload;
    int messages;
  };
  for (const Case c : {Case{1u << 20, 128}, Case{64u << 10, 150}}) {
    SCOPED_TRACE(c.payload);
    run(
        [c]() -> asio::awaitable<void> {
          BrokerLimits limits;  // the byte bound as it is
          limits.send_limit = milliseconds(1000);
          BrokerFixture f(JsonValue::object(), {}, limits);
          auto one = co_await f.login("stalled-1");
          co_await subscribe(one, "big", 0);
          auto two = co_await f.login("stalled-2");
          co_await subscribe(two, "big", 0);
          auto reader = co_await f.login("reader");
          co_await subscribe(reader, "big", 0);
          const Bytes payload(c.payload, 'x');
          for (int i = 0; i < c.messages; ++i) {
            f.broker->publish("big", payload, 0, false);
            auto got = co_await reader.expect<Publish>(milliseconds(5000));
            CO_ASSERT(got && got->payload.size() == payload.size());
          }
          co_await test::sleep_for(milliseconds(1500));
          for (auto* stalled : {&one, &two}) {
            std::size_t got = 0;
            while (auto packet = co_await stalled->next(milliseconds(2000)))
              if (auto* p = std::get_if<Publish>(&*packet)) got += p->payload.size();
            EXPECT_TRUE(stalled->closed()) << "the broker still holds a subscriber that stopped reading";
            EXPECT_LE(got, limits.outbox_bytes + socket_buffers_max() + limits.max_packet);
          }
        },
        std::chrono::seconds(60));
  }
}

// A client that connects again with its client id while its older connection still
// looks alive takes that connection's place: the older one is closed (told why in
// 5.0) and gets nothing more; a persistent session goes on in the newer one.
TEST(MqttBroker, AConnectWithALiveClientIdTakesTheSessionOver) {
  run([]() -> asio::awaitable<void> {
    BrokerFixture f;
    auto older = co_await f.login("twin", false, V::V5);
    co_await subscribe(older, "t", 1);
    auto newer = co_await f.login("twin", false, V::V5, 0, nullptr, true);
    auto bye = co_await older.expect<Disconnect>();
    CO_ASSERT(bye);
    EXPECT_EQ(bye->reason, kReasonSessionTakenOver);
    EXPECT_TRUE(co_await older.ends());
    f.broker->publish("t", text("once"), 1, false);
    auto got = co_await newer.expect<Publish>();
    CO_ASSERT(got);
    EXPECT_EQ(got->payload, text("once"));

    // A clean start keeps nothing of the older connection.
    auto clean = co_await f.login("twin", true, V::V311);
    EXPECT_TRUE(co_await newer.expect<Disconnect>());
    EXPECT_TRUE(co_await newer.ends());
    f.broker->publish("t", text("again"), 1, false);
    EXPECT_FALSE(co_await clean.next(milliseconds(200)));
    // Another client id is a client of its own.
    auto other = co_await f.login("other");
    EXPECT_FALSE(co_await clean.ends(milliseconds(200)));
  });
}

// The host cancels a client's loop that does not end by itself once its link is
// closed (a WebSocket link's read in progress does not end). The client then leaves
// the broker as one that ended does: nothing is queued for it any more and nothing
// reaches its reader, which went with the loop; its session keeps what comes.
TEST(MqttBroker, ACancelledClientLeavesTheBroker) {
  run([]() -> asio::awaitable<void> {
    BrokerFixture f;
    auto links = co_await test::tcp_pair();
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(co_await asio::this_coro::executor, f.broker->serve_client(std::move(links.server), false),
                   asio::bind_cancellation_slot(cancel.slot(), [&](const std::exception_ptr&) { ended = true; }));
    RawPeer peer(std::move(links.client), V::V311);
    {
      const Packet packet_ = Connect{V::V311, "gone", false, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      co_await peer.send(packet_);
    }
    EXPECT_TRUE(co_await peer.expect<ConnAck>());
    co_await subscribe(peer, "t", 1);
    cancel.emit(asio::cancellation_type::terminal);
    co_await test::wait_until([&] { return ended; }, "the cancelled loop's end");
    f.broker->publish("t", text("later"), 1, false);
    EXPECT_EQ(f.broker->outbox_bytes(), 0u);
    EXPECT_EQ(f.broker->stored_session_count(), 1u);
    EXPECT_GT(f.broker->stored_bytes(), 0u);
  });
}

// A publisher's burst far past a receiver's outbox bound while that receiver's loop
// is held up for a moment, as on a busy machine: the publisher's link waits for the
// receiver to catch up, so a receiver that keeps up on average loses nothing at QoS 0.
TEST(MqttBroker, AReceiverHeldUpDuringABurstLosesNothing) {
  asio::io_context other(1);
  auto work = asio::make_work_guard(other);
  std::thread loop([&] { other.run(); });
  run([&]() -> asio::awaitable<void> {
    BrokerFixture f;
    auto links = co_await test::tcp_pair();
    asio::co_spawn(other, f.broker->serve_client(std::move(links.server), false), asio::detached);
    RawPeer sub(std::move(links.client), V::V311);
    const Packet hello = Connect{V::V311, "sub", true, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    co_await sub.send(hello);
    CO_ASSERT(co_await sub.expect<ConnAck>());
    co_await subscribe(sub, "burst", 0);
    auto pub = co_await f.login("pub");

    constexpr int kBurst = 4000;  // nearly four times the outbox bound
    Bytes burst;
    for (int i = 0; i < kBurst; ++i) {
      const Packet one = Publish{"burst", std::nullopt, text(std::to_string(i)), 0, false, false};
      const auto bytes = encode(one, V::V311);
      burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    asio::post(other, [] { std::this_thread::sleep_for(milliseconds(30)); });
    co_await pub.send_bytes(burst);
    int seen = 0;
    int next = 0;
    // A loaded machine may hold the broker's loop up for seconds: only a long
    // silence ends the count.
    while (seen < kBurst) {
      auto packet = co_await sub.next(milliseconds(10'000));
      if (!packet) break;
      if (auto* p = std::get_if<Publish>(&*packet)) {
        ++seen;
        if (std::string(p->payload.begin(), p->payload.end()) == std::to_string(next)) ++next;
      }
    }
    EXPECT_EQ(seen, kBurst);
    EXPECT_EQ(next, kBurst) << "in order";
  });
  work.reset();
  other.stop();
  loop.join();
}

TEST(MqttBroker, OwnClientSessionThroughTheBroker) {
  run([]() -> asio::awaitable<void> {
    BrokerFixture f(JsonValue{{"username", "op "}, {"password", "pw"}}, {topic_var("t", "plant/t")});
    auto links = co_await test::tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, f.broker->serve_client(std::move(links.server), true),
                   asio::detached);
    core::SessionConfig cfg;
    cfg.settings = JsonValue{{"username", "op"}, {"password", " pw"}, {"qos", 1}};
    cfg.variables = {topic_var("t", "plant/t")};
    auto session = co_await MqttSession::connect(std::move(links.client), cfg);
    CO_ASSERT(session.has_value());
    auto& s = *session;
    const std::vector<core::WriteItem> twelve(1, core::WriteItem{"t", 12});
    auto written = co_await s->write_pending(twelve);
    EXPECT_TRUE(written.has_value());
    auto pub = co_await f.attach();
    const Packet hello =
        Connect{V::V311, "pub", true, 0, std::string("op"), std::string("pw"), std::nullopt, std::nullopt};
    co_await pub.send(hello);
    auto ack = co_await pub.expect<ConnAck>();
    CO_ASSERT(ack && ack->code == 0);
    const Packet thirteen = Publish{"plant/t", std::nullopt, text("13"), 0, false, false};
    co_await pub.send(thirteen);
    std::vector<core::PollValue> values;
    for (int i = 0; i < 20; ++i) {
      values = co_await s->poll();
      if (values[0].value == 13) break;
    }
    EXPECT_EQ(values[0].value, 13);
    EXPECT_EQ(f.broker->poll()[0].value, 13);
    EXPECT_EQ(f.state->ext_reads(), 1u) << "the loopback client is not counted";
  });
}

TEST(MqttBroker, StoresAreBounded) {
  run([]() -> asio::awaitable<void> {
    BrokerLimits limits;
    limits.stored_sessions = 2;
    limits.retained_topics = 2;
    BrokerFixture f(JsonValue::object(), {}, limits);
    for (const char* id : {"s1", "s2", "s3"}) {
      auto peer = co_await f.login(id, false);
      const Packet bye = Disconnect{};
      co_await peer.send(bye);
      EXPECT_TRUE(co_await peer.ends());
    }
    while (f.broker->stored_session_count() < 2) co_await test::sleep_for(milliseconds(5));
    co_await test::sleep_for(milliseconds(50));
    EXPECT_EQ(f.broker->stored_session_count(), 2u);
    // The oldest session went: s1 comes back without one.
    auto s1 = co_await f.login("s1", false, V::V311, 0, nullptr, false);

    for (int i = 0; i < 3; ++i) f.broker->publish("kept/" + std::to_string(i), text("x"), 0, true);
    auto late = co_await f.login("late");
    co_await subscribe(late, "kept/#", 0);
    int retained = 0;
    while (auto packet = co_await late.next(milliseconds(200))) retained += std::holds_alternative<Publish>(*packet);
    EXPECT_EQ(retained, 2);
  });
}

// A 5.0 PUBLISH on `topic_name` carrying `payload` bytes.
Bytes big_publish(const char* topic_name, std::size_t payload) {
  const Packet packet = Publish{topic_name, std::nullopt, Bytes(payload, 'x'), 0, false, false};
  return encode(packet, V::V5);
}

Bytes head(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); }
Bytes tail(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin() + static_cast<long>(n), bytes.end()); }

// Outboxes count a message's topic and payload once however many of them hold it;
// past their shared bound the client holding the most goes at once, the others keep
// theirs; and nothing stays counted once the clients are gone.
TEST(MqttBroker, OutboxesHoldAMessageOnceWithinOneBound) {
  run([]() -> asio::awaitable<void> {
    constexpr std::size_t kKiB = 1024;
    BrokerLimits limits;
    limits.outbox_total = 450 * kKiB;
    BrokerFixture f(JsonValue::object(), {}, limits);
    std::vector<RawPeer> deaf;
    for (const char* id : {"a", "b", "c", "d", "e"}) {
      deaf.push_back(co_await f.login(id));
      co_await subscribe(deaf.back(), "all/#", 0, id, 0);
    }
    const std::size_t at_rest = f.broker->outbox_bytes();
    const Bytes payload(100 * kKiB, 'x');
    // The clients' loops run only once this coroutine waits: what is counted now is
    // what the outboxes hold.
    for (int i = 0; i < 3; ++i) f.broker->publish("all/" + std::to_string(i), payload, 0, false);
    const std::size_t shared = f.broker->outbox_bytes() - at_rest;
    EXPECT_GE(shared, 3 * payload.size());
    EXPECT_LT(shared, 3 * payload.size() + 4 * kKiB);
    // 'a' takes the total past its bound and holds the most: it goes, its outbox with it.
    f.broker->publish("a", payload, 0, false);
    f.broker->publish("a", payload, 0, false);
    EXPECT_LT(f.broker->outbox_bytes(), at_rest + shared + kKiB);
    f.broker->publish("b", payload, 0, false);
    for (std::size_t i = 0; i < deaf.size(); ++i) {
      SCOPED_TRACE(i);
      std::size_t got = 0;
      while (auto packet = co_await deaf[i].next(milliseconds(300)))
        if (std::holds_alternative<Publish>(*packet)) ++got;
      EXPECT_EQ(deaf[i].closed(), i == 0);
      EXPECT_EQ(got, i == 0 ? 0u : i == 1 ? 4u : 3u);
    }
    deaf.clear();
    co_await test::wait_until([&] { return f.broker->outbox_bytes() == 0; }, "nothing left counted");
  });
}

TEST(MqttBroker, UnfinishedPacketsShareOneBoundAndTheLargestGoes) {
  constexpr std::size_t kKiB = 1024;
  // Two clients each send part of a PUBLISH; the second part takes the total past
  // the bound (200 KiB), and whichever holds more is closed, the other one's
  // packet going through once it is complete.
  struct Case {
    std::size_t first, second;  // KiB sent of 180 KiB packets
    bool first_goes;
  };
  for (const Case c : {Case{150, 60, true}, Case{60, 150, false}}) {
    SCOPED_TRACE(c.first);
    run([c]() -> asio::awaitable<void> {
      BrokerLimits limits;
      limits.unfinished_bytes = 200 * kKiB;
      BrokerFixture f(JsonValue::object(), {}, limits);
      auto watch = co_await f.login("watch");
      co_await subscribe(watch, "#", 0);
      auto first = co_await f.login("first", true, V::V5);
      auto second = co_await f.login("second", true, V::V5);
      const Bytes first_packet = big_publish(c.first_goes ? "gone" : "kept", 180 * kKiB);
      const Bytes second_packet = big_publish(c.first_goes ? "kept" : "gone", 180 * kKiB);
      co_await first.send_bytes(head(first_packet, c.first * kKiB));
      co_await test::wait_until([&] { return f.broker->unfinished_bytes() >= (c.first - 4) * kKiB; },
                                "the first part counted");
      co_await second.send_bytes(head(second_packet, c.second * kKiB));
      RawPeer& gone = c.first_goes ? first : second;
      RawPeer& kept = c.first_goes ? second : first;
      auto bye = co_await gone.expect<Disconnect>();
      CO_ASSERT(bye);
      EXPECT_EQ(bye->reason, 0x97);  // quota exceeded
      EXPECT_TRUE(co_await gone.ends());
      if (c.first_goes)
        co_await kept.send_bytes(tail(second_packet, c.second * kKiB));
      else
        co_await kept.send_bytes(tail(first_packet, c.first * kKiB));
      auto message = co_await watch.expect<Publish>();
      CO_ASSERT(message);
      EXPECT_EQ(message->topic, "kept");
      EXPECT_FALSE(co_await watch.next(milliseconds(100)));
      EXPECT_EQ(f.state->ext_reads(), 1u);
      co_await test::wait_until([&] { return f.broker->unfinished_bytes() == 0; }, "nothing left counted");
    });
  }
}

TEST(MqttBroker, SubscriptionsPastTheBoundAreRefusedInTheSuback) {
  for (const V version : {V::V311, V::V5}) {
    SCOPED_TRACE(static_cast<int>(version));
    run([version]() -> asio::awaitable<void> {
      BrokerLimits limits;
      limits.subscriptions = 2;
      BrokerFixture f(JsonValue::object(), {}, limits);
      auto peer = co_await f.login("many", true, version);
      const std::uint8_t refused = version == V::V5 ? 0x97 : 0x80;
      {
        // The third filter is one too many; one already held may still change its QoS.
        Subscribe request{1, {}};
        for (const auto& [filter, qos] : {std::pair{"a", 1}, {"b", 0}, {"c", 1}, {"a", 2}})
          request.filters.emplace_back(filter, static_cast<std::uint8_t>(qos));
        const Packet packet = request;
        co_await peer.send(packet);
      }
      auto ack = co_await peer.expect<SubAck>();
      CO_ASSERT(ack);
      EXPECT_EQ(ack->codes, (Bytes{1, 0, refused, 2}));
      {
        const Packet packet = Unsubscribe{2, {"b"}};
        co_await peer.send(packet);
      }
      EXPECT_TRUE(co_await peer.expect<UnsubAck>());
      {
        Subscribe request{3, {}};
        for (const char* filter : {"c", "d"}) request.filters.emplace_back(filter, std::uint8_t{1});
        const Packet packet = request;
        co_await peer.send(packet);
      }
      ack = co_await peer.expect<SubAck>();
      CO_ASSERT(ack);
      EXPECT_EQ(ack->codes, (Bytes{1, refused}));
      // Only the filters granted deliver.
      f.broker->publish("d", text("no"), 0, false);
      f.broker->publish("c", text("yes"), 0, false);
      auto got = co_await peer.expect<Publish>();
      CO_ASSERT(got);
      EXPECT_EQ(got->topic, "c");
    });
  }
}

TEST(MqttBroker, StoredSessionsShareTheirMessagesAndAreBoundedTogether) {
  run([]() -> asio::awaitable<void> {
    BrokerLimits limits;
    limits.stored_bytes = 8000;
    BrokerFixture f(JsonValue::object(), {}, limits);
    for (const char* id : {"all", "b"}) {
      const char* filter = std::string_view(id) == "all" ? "#" : "b/#";
      auto peer = co_await f.login(id, false);
      co_await subscribe(peer, filter, 1);
      const Packet bye = Disconnect{};
      co_await peer.send(bye);
      EXPECT_TRUE(co_await peer.ends());
    }
    while (f.broker->stored_session_count() < 2) co_await test::sleep_for(milliseconds(5));
    const auto payload = [](char tag, int i) { return Bytes(1000, static_cast<std::uint8_t>(tag + i)); };
    for (int i = 0; i < 4; ++i) f.broker->publish("a/x", payload('a', i), 1, false);
    // Queued for both sessions, each message is held once.
    f.broker->publish("b/x", payload('b', 0), 1, false);
    const std::size_t one = f.broker->stored_bytes() / 5;
    EXPECT_LT(f.broker->stored_bytes(), 5 * 1200u);
    // Past the total bound the largest session's oldest message goes first.
    for (int i = 1; i < 4; ++i) f.broker->publish("b/x", payload('b', i), 1, false);
    EXPECT_LE(f.broker->stored_bytes(), limits.stored_bytes);
    EXPECT_GT(f.broker->stored_bytes(), 6 * one);

    const auto received = [&](const char* id) -> asio::awaitable<std::vector<Bytes>> {
      auto back = co_await f.login(id, false, V::V311, 0, nullptr, true);
      std::vector<Bytes> out;
      while (auto packet = co_await back.next(milliseconds(200)))
        if (auto* p = std::get_if<Publish>(&*packet)) out.push_back(p->payload);
      co_return out;
    };
    const auto all = co_await received("all");
    const std::vector<Bytes> want_all = {payload('a', 1), payload('a', 2), payload('a', 3), payload('b', 0),
                                         payload('b', 1), payload('b', 2), payload('b', 3)};
    EXPECT_EQ(all, want_all);
    const auto b = co_await received("b");
    EXPECT_EQ(b.size(), 4u) << "the smaller session lost nothing";
  });
}

}  // namespace
}  // namespace korvidane::io::mqtt

KV_COROUTINE_FRAMES_END
