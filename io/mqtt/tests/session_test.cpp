/*
 * Drives the MQTT client session packet by packet against a scripted broker at the other end of a
 * local TCP pair, so that the order, content and timing of the answers are under the test's
 * control. In most tests the connect is spawned beside the test coroutine, which plays the broker:
 * it expects CONNECT, sends CONNACK, answers SUBSCRIBE and waits until the optional result is
 * filled. After that the session reads when it is polled or waits for a write's acknowledgement,
 * and its state is checked through is_ok(), poll_stats() and the polled values. Malformed or
 * oversized packets are sent as raw bytes or built to the exact size limit.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "core/coroutine_frames.hpp"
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

// The other fields of the configuration keep their defaults, so a test states just the settings it
// depends on.
core::SessionConfig config(JsonValue settings, std::vector<core::Variable> vars) {
  core::SessionConfig c;
  c.settings = std::move(settings);
  c.variables = std::move(vars);
  return c;
}

// Built outside coroutines: g++ 12 cannot keep an initializer list alive across a co_await.
std::vector<core::WriteItem> write_items() {
  // One item for each way a write can go: a topic with a wildcard, a value that can't be encoded,
  // a valid value, and a name that no variable has. The write test expects a single PUBLISH from
  // them, the one for `b`.
  return {{"wild", 1}, {"a", JsonValue::object()}, {"b", 0x0102}, {"unknown", 1}};
}

// The count-and-value constructor is used, so the vector can be made from within a coroutine
// without an initializer list.
std::vector<core::WriteItem> one_write(std::string name, JsonValue value) {
  return std::vector<core::WriteItem>(1, core::WriteItem{std::move(name), std::move(value)});
}

// Takes two digits per byte, so "900100" gives 0x90, 0x01, 0x00. A single digit left at the end is
// ignored, and a pair that doesn't start with a hex digit makes stoi throw.
Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The shortest whole-second keep-alive, which brings the limit of 1.5 times that down to 1.5 s and
// keeps the test short.
core::SessionConfig ping_config() { return config(JsonValue{{"keepAliveSecs", 1}}, {topic_var("a", "t")}); }

// Returns the text "missing" for a name that isn't in the result, which keeps an absent variable
// apart from one that is present but has no value yet (null).
JsonValue value_of(const std::vector<core::PollValue>& values, std::string_view name) {
  for (const auto& v : values) {
    if (v.name_text() == name) return v.value;
  }
  return "missing";
}

TEST(MqttSession, ConnectSubscribesOnceAndTakesEarlyMessages) {
  run([]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    RawPeer broker(std::move(links.server), ProtocolVersion::V311);
    // Five variables give two filters: `a` and `b` share a topic, `c` overlaps it with a wildcard,
    // `bad` has # in the middle, where MQTT doesn't allow it, and `none` has no topic. `b` also
    // picks the field x out of a JSON payload.
    const auto cfg = config(JsonValue{{"username", "   "}, {"password", "secret"}, {"qos", 1}},
                            {topic_var("a", "plant/t"), topic_var("b", "plant/t", "Int32", "x"),
                             topic_var("c", "plant/+"), topic_var("bad", "a/#/b"), topic_var("none", "")});
    // Empty while the connect is still running; once set it holds the session or the error. The
    // loops below wait on that.
    std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
    // The connect has to run beside this coroutine. Awaiting it here would leave nobody to send
    // the CONNACK it waits for. It refers to `links`, `cfg` and `session` in this frame, so the
    // frame must stay alive until the result is set.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { session = co_await MqttSession::connect(std::move(links.client), cfg); },
        asio::detached);

    auto hello = co_await broker.expect<Connect>();
    CO_ASSERT(hello);
    EXPECT_EQ(hello->client_id, std::string("korvidane"));
    EXPECT_FALSE(hello->username) << "a user name of blanks is not sent";
    EXPECT_FALSE(hello->password) << "3.1.1 sends no password without a user name";
    EXPECT_EQ(hello->keep_alive, 30);
    EXPECT_TRUE(hello->clean_session);
    // A message before the CONNACK reaches the cache.
    const Publish early{"plant/t", std::nullopt, Bytes(1, '7'), 0, false, false};
    co_await broker.send(early);
    co_await broker.send(ConnAck{false, 0});
    auto subscribe = co_await broker.expect<Subscribe>();
    CO_ASSERT(subscribe);
    // The shared topic is subscribed to once, and the invalid and the empty one are left out, so
    // that they can't spoil the request for the others.
    EXPECT_EQ(subscribe->filters, (std::vector<std::pair<std::string, std::uint8_t>>{{"plant/t", 1}, {"plant/+", 1}}));
    const SubAck granted{subscribe->packet_id, Bytes(2, 1)};
    co_await broker.send(granted);
    while (!session) co_await test::sleep_for(milliseconds(5));
    CO_ASSERT(session->has_value());
    auto& s = **session;
    EXPECT_EQ(s->poll_stats().event.subscriptions, 2u);
    EXPECT_EQ(s->delivery(), core::EDelivery::Event);

    auto values = co_await s->poll();
    // The early payload 7 reaches `a` by its exact topic and `c` through plant/+. `b` stays null
    // because a bare 7 has no field x.
    EXPECT_EQ(value_of(values, std::string("a")), 7);
    EXPECT_EQ(value_of(values, std::string("b")), nullptr);
    EXPECT_EQ(value_of(values, std::string("c")), 7);
    EXPECT_EQ(value_of(values, std::string("bad")), nullptr);

    // A QoS 2 message: values at the PUBLISH, PUBREC, then PUBCOMP for the PUBREL.
    const std::string body = R"({"x":5})";
    const Publish exactly_once{"plant/t", std::uint16_t{77}, Bytes(body.begin(), body.end()), 2, false, false};
    co_await broker.send(exactly_once);
    values = co_await s->poll();
    // The value is there although the broker hasn't yet sent PUBREL: delivery to the variables
    // doesn't wait for the end of the QoS 2 exchange.
    EXPECT_EQ(value_of(values, std::string("b")), 5);
    auto rec = co_await broker.expect<PubRec>();
    CO_ASSERT(rec);
    EXPECT_EQ(rec->packet_id, 77);
    co_await broker.send(PubRel{77});
    // This poll is what makes the session read the PUBREL and answer it; its values aren't needed.
    co_await s->poll();
    auto comp = co_await broker.expect<PubComp>();
    CO_ASSERT(comp);
    EXPECT_EQ(comp->packet_id, 77);
  });
}

// Each case ends in one refusing answer, and the connect must hand back an error with the exact
// code instead of a session.
TEST(MqttSession, RefusalsEndTheConnect) {
  struct Case {
    ProtocolVersion version;
    Packet answer;
    // When true, the CONNACK is accepted and `answer` goes out in reply to the SUBSCRIBE; when
    // false, `answer` is the CONNACK itself.
    bool subscribe;
    std::string error;
  };
  // The SUBACK case relies on the first SUBSCRIBE having packet id 1. Its codes are 0 (granted)
  // and 0x80 (failure), so one failing code is enough to fail the connect even with a granted one
  // before it.
  const Case cases[] = {
      {ProtocolVersion::V311, ConnAck{false, 5}, false, "CONNECT refused, reason code 0x05"},
      {ProtocolVersion::V5, ConnAck{false, 0x87}, false, "CONNECT refused, reason code 0x87"},
      {ProtocolVersion::V311, SubAck{1, {0, 0x80}}, true, "SUBSCRIBE failed, reason code 0x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    run([&]() -> asio::awaitable<void> {
      auto links = co_await test::tcp_pair();
      RawPeer broker(std::move(links.server), c.version);
      const auto version_text = c.version == ProtocolVersion::V5 ? "5.0" : "3.1.1";
      // The blanks around the user name and password must be gone in the CONNECT, as checked
      // below.
      const auto cfg = config(JsonValue{{"protocolVersion", version_text}, {"username", " u "}, {"password", " p "}},
                              {topic_var("a", "t")});
      std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> { session = co_await MqttSession::connect(std::move(links.client), cfg); },
          asio::detached);
      auto hello = co_await broker.expect<Connect>();
      CO_ASSERT(hello);
      EXPECT_EQ(hello->username, std::string("u"));
      EXPECT_EQ(hello->password, std::string("p"));
      if (c.subscribe) {
        co_await broker.send(ConnAck{false, 0});
        co_await broker.expect<Subscribe>();
      }
      co_await broker.send(c.answer);
      while (!session) co_await test::sleep_for(milliseconds(5));
      CO_ASSERT(!session->has_value());
      EXPECT_EQ(session->error().display(), c.error);
    });
  }
}

TEST(MqttSession, ADeadBrokerIsNoticed) {
  // No CONNACK within the limit: the connect fails and the link is closed.
  run([]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    RawPeer broker(std::move(links.server), ProtocolVersion::V311);
    // Here the connect can be awaited directly, as it ends by its own limit of 300 ms and needs
    // nothing from the broker.
    auto session =
        co_await MqttSession::connect(std::move(links.client), config(JsonValue::object(), {}), milliseconds(300));
    CO_ASSERT(!session);
    EXPECT_EQ(session.error().display(), std::string("no CONNACK within 300 ms"));
    // The CONNECT has been waiting in the socket since the connect began, so it can still be read
    // after the failure. The end of the stream that follows shows that the client closed the link.
    EXPECT_TRUE(co_await broker.expect<Connect>());
    EXPECT_TRUE(co_await broker.ends());
  });
  // A PINGREQ left unanswered for 1.5 × keep-alive closes the link.
  run(
      []() -> asio::awaitable<void> {
        auto links = co_await test::tcp_pair();
        RawPeer broker(std::move(links.server), ProtocolVersion::V311);
        std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
        const auto cfg = ping_config();
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> { session = co_await MqttSession::connect(std::move(links.client), cfg); },
            asio::detached);
        co_await broker.expect<Connect>();
        co_await broker.send(ConnAck{false, 0});
        co_await broker.expect<Subscribe>();
        // The id 1 is fixed here, which holds because this is the session's first SUBSCRIBE.
        const SubAck granted{1, Bytes(1, 0)};
        co_await broker.send(granted);
        while (!session) co_await test::sleep_for(milliseconds(5));
        CO_ASSERT(session->has_value());
        auto& s = **session;
        // Polls until the session gives up, for at most 6 s. With a keep-alive of 1 s that leaves
        // ample room for sending the ping and for the 1.5 s it may stay unanswered.
        const auto start = std::chrono::steady_clock::now();
        while (s->is_ok() && std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) co_await s->poll();
        EXPECT_FALSE(s->is_ok());
        EXPECT_GE(s->poll_stats().event.keepalives.count, 1u);
        // The broker side read nothing while the session was polled, so the PINGREQ is already in
        // its buffer and 100 ms is enough.
        EXPECT_TRUE(co_await broker.expect<PingReq>(milliseconds(100)));
      },
      std::chrono::seconds(20));
  // A packet that does not decode closes the link instead of blocking every
  // later cycle; so does a length above the client's limit on any packet but a
  // PUBLISH, as soon as its header is in, instead of buffering whatever the
  // broker announced.
  for (const char* bad : {"30040002c328",      // a PUBLISH topic that is not UTF-8
                          "90ffffff7f0001",    // a SUBACK of 256 MiB announced
                          "908180400001"}) {   // one byte over the limit
    SCOPED_TRACE(bad);
    run([bad]() -> asio::awaitable<void> {
      auto links = co_await test::tcp_pair();
      RawPeer broker(std::move(links.server), ProtocolVersion::V311);
      std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> {
            // There are no variables, so no SUBSCRIBE follows and the connect is complete with the
            // CONNACK.
            session = co_await MqttSession::connect(std::move(links.client), config(JsonValue::object(), {}));
          },
          asio::detached);
      co_await broker.expect<Connect>();
      co_await broker.send(ConnAck{false, 0});
      while (!session) co_await test::sleep_for(milliseconds(5));
      CO_ASSERT(session->has_value());
      // For the third case the length bytes 81 80 40 mean 1 + 0 × 128 + 64 × 16384 = 1048577, one
      // more than 1048576. Little of that body is ever sent, so a client that waited for it all
      // would not fail here.
      co_await broker.send_bytes(hex_bytes(bad));
      // A single poll must be enough to find the error and close the link.
      co_await (**session)->poll();
      EXPECT_FALSE((**session)->is_ok());
      EXPECT_EQ((**session)->poll_stats().read.bad, 1u);
      EXPECT_TRUE(co_await broker.ends());
    });
  }
  // A PUBLISH over the limit (as a broker's retained message can be) is acknowledged
  // and dropped as its bytes come: its variable reads null, the link stays up and
  // the next message arrives. Closing the link made the session reconnect and get
  // the same retained message again, forever.
  run([]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    RawPeer broker(std::move(links.server), ProtocolVersion::V311);
    std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
    const auto cfg = config(JsonValue{{"payloadFormat", "Text"}},
                            {topic_var("big", "a/big", "String"), topic_var("small", "a/small", "String")});
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { session = co_await MqttSession::connect(std::move(links.client), cfg); },
        asio::detached);
    co_await broker.expect<Connect>();
    co_await broker.send(ConnAck{false, 0});
    auto subscribe = co_await broker.expect<Subscribe>();
    CO_ASSERT(subscribe);
    // One code for each filter asked for, whatever their number.
    const SubAck granted{subscribe->packet_id, Bytes(subscribe->filters.size(), 1)};
    co_await broker.send(granted);
    while (!session) co_await test::sleep_for(milliseconds(5));
    CO_ASSERT(session->has_value());
    // The topic adds 2 + 5 bytes and the packet id 2, so the body is 9 bytes over the limit
    // although the payload alone would just fit.
    const Publish oversized{"a/big", std::uint16_t{7}, Bytes(MqttIo::kMaxPacketBody, 'x'), 1, true, false};
    // At QoS 3 it is taken as it comes, and answered with nothing.
    const Publish oversized_qos3{"a/big", std::uint16_t{6}, Bytes(MqttIo::kMaxPacketBody, 'x'), 3, false, false};
    // Sent last, behind both oversized bodies. It can be decoded only if the client skipped
    // exactly as many bytes as those packets announced.
    const Publish next{"a/small", std::nullopt, Bytes(2, 'k'), 0, false, false};
    co_await broker.send(oversized_qos3);
    co_await broker.send(oversized);
    co_await broker.send(next);
    const std::string small = "small", big = "big";
    const JsonValue kk = std::string("kk");
    std::vector<core::PollValue> values;
    // The large bodies may take several polls to come in, so up to 50 are allowed, and the loop
    // ends as soon as the small message shows.
    for (int i = 0; i < 50 && value_of(values, small) != kk; ++i) values = co_await (**session)->poll();
    EXPECT_TRUE((**session)->is_ok());
    EXPECT_EQ(value_of(values, small), kk);
    EXPECT_TRUE(value_of(values, big).is_null());
    // The QoS 3 message was sent first, with id 6. Had it been answered with a PUBACK, that one
    // would be read here in place of the one for id 7.
    auto ack = co_await broker.expect<PubAck>();
    CO_ASSERT(ack);
    EXPECT_EQ(ack->packet_id, 7);
  });
  // A packet of the largest size taken still arrives.
  run([]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    RawPeer broker(std::move(links.server), ProtocolVersion::V311);
    std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
    const auto cfg = config(JsonValue{{"payloadFormat", "Text"}}, {topic_var("a", "a/b", "String")});
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { session = co_await MqttSession::connect(std::move(links.client), cfg); },
        asio::detached);
    co_await broker.expect<Connect>();
    co_await broker.send(ConnAck{false, 0});
    auto subscribe = co_await broker.expect<Subscribe>();
    CO_ASSERT(subscribe);
    const SubAck granted{subscribe->packet_id, Bytes(1, 0)};
    co_await broker.send(granted);
    while (!session) co_await test::sleep_for(milliseconds(5));
    CO_ASSERT(session->has_value());
    // At QoS 0 there is no packet id, so beside the payload the body holds the 2 length bytes and
    // the 3 bytes of a/b. Subtracting 5 makes it exactly kMaxPacketBody.
    const Publish largest{"a/b", std::nullopt, Bytes(MqttIo::kMaxPacketBody - 5, 'x'), 0, false, false};
    co_await broker.send(largest);
    std::vector<core::PollValue> values;
    for (int i = 0; i < 50 && value_of(values, "a") == "missing"; ++i) {
      values = co_await (**session)->poll();
      // While the message is still coming in, the variable is present but null. Clearing the list
      // makes value_of answer "missing" again, so the loop carries on until a real value is there.
      if (value_of(values, "a").is_null()) values.clear();
    }
    EXPECT_TRUE((**session)->is_ok());
    EXPECT_EQ(value_of(values, "a").get<std::string>().size(), MqttIo::kMaxPacketBody - 5);
  });
}

// A batch with good and bad items is written at QoS 1. The broker first acknowledges the wrong
// packet and then the right one, and the result, the counters and the cached value are checked
// after that.
TEST(MqttSession, WritesPublishAndWaitForTheirAcknowledgement) {
  run([]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    RawPeer broker(std::move(links.server), ProtocolVersion::V311);
    const auto cfg =
        config(JsonValue{{"qos", 1}, {"retain", true}, {"payloadFormat", "Binary"}},
               {topic_var("a", "w/a", "short"), topic_var("b", "w/b", "short"), topic_var("wild", "w/+", "short")});
    std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { session = co_await MqttSession::connect(std::move(links.client), cfg); },
        asio::detached);
    co_await broker.expect<Connect>();
    co_await broker.send(ConnAck{false, 0});
    auto sub = co_await broker.expect<Subscribe>();
    CO_ASSERT(sub);
    // Three codes for three filters: the wildcard topic can't be written to, but it is a valid
    // subscription.
    const SubAck granted{sub->packet_id, Bytes(3, 1)};
    co_await broker.send(granted);
    while (!session) co_await test::sleep_for(milliseconds(5));
    CO_ASSERT(session->has_value());
    auto& s = **session;

    std::optional<std::expected<void, core::IoError>> written;
    // Kept in this frame because the spawned coroutine below uses it by reference across its
    // suspensions.
    const std::vector<core::WriteItem> items = write_items();
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { written = co_await s->write_pending(items); }, asio::detached);
    auto publish = co_await broker.expect<Publish>();
    CO_ASSERT(publish);
    EXPECT_EQ(publish->topic, std::string("w/b")) << "the wildcard topic and the unencodable value send nothing";
    // 0x0102 as a 16-bit value goes out with its low byte first, so the payload is 02 01.
    EXPECT_EQ(publish->payload, (Bytes{0x02, 0x01}));
    EXPECT_EQ(publish->qos, 1);
    EXPECT_TRUE(publish->retain);
    // An acknowledgement of another packet is not ours: the write keeps waiting.
    co_await broker.send(PubAck{static_cast<std::uint16_t>(*publish->packet_id + 1), 0});
    // Gives the session time to read the wrong acknowledgement; checked at once, the write would
    // look unfinished in any case.
    co_await test::sleep_for(milliseconds(50));
    EXPECT_FALSE(written);
    co_await broker.send(PubAck{*publish->packet_id, 0});
    while (!written) co_await test::sleep_for(milliseconds(5));
    // The call reports an error although `b` was sent and confirmed: one item that fails is
    // enough. The error names `a`, even though `wild` stands before it in the batch.
    CO_ASSERT(!written->has_value());
    EXPECT_EQ(written->error().display(), std::string("cannot encode write for 'a'"));

    // Written on its own, the wildcard variable yields its own message. Nothing is sent, so no
    // acknowledgement is needed and the write can be awaited directly.
    const auto wild_items = one_write("wild", 1);
    auto wild = co_await s->write_pending(wild_items);
    EXPECT_EQ(wild.error().display(), std::string("cannot write 'wild': its topic 'w/+' holds a wildcard"));
    // Two calls were made and both ended in an error, which matches the two bad writes. The
    // confirmed publish of `b` doesn't count as a good one, because its batch failed.
    EXPECT_EQ(s->poll_stats().write.good, 0u);
    EXPECT_EQ(s->poll_stats().write.bad, 2u);

    auto values = co_await s->poll();
    EXPECT_EQ(value_of(values, std::string("b")), 0x0102) << "a confirmed write shows at once";
  });
}

TEST(MqttSession, QosTwoWriteAndV5SessionExpiry) {
  run([]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    RawPeer broker(std::move(links.server), ProtocolVersion::V5);
    // A keep-alive of 0 turns pings off in MQTT, and the check on the keep-alive count below
    // depends on it.
    const auto cfg = config(JsonValue{{"protocolVersion", "5.0"},
                                      {"qos", 2},
                                      {"cleanSession", false},
                                      {"clientId", "me"},
                                      {"password", "p"},
                                      {"keepAliveSecs", 0}},
                            {topic_var("a", "w/a")});
    std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { session = co_await MqttSession::connect(std::move(links.client), cfg); },
        asio::detached);
    auto hello = co_await broker.expect<Connect>();
    CO_ASSERT(hello);
    EXPECT_EQ(hello->client_id, std::string("me"));
    EXPECT_EQ(hello->password, std::string("p")) << "5.0 sends a password alone";
    EXPECT_FALSE(hello->clean_session);
    // The first field says that the broker still has a session for this client. The client is
    // expected to send its SUBSCRIBE all the same.
    co_await broker.send(ConnAck{true, 0});
    auto sub = co_await broker.expect<Subscribe>();
    CO_ASSERT(sub);
    const SubAck granted{sub->packet_id, Bytes(1, 2)};
    co_await broker.send(granted);
    while (!session) co_await test::sleep_for(milliseconds(5));
    CO_ASSERT(session->has_value());
    auto& s = **session;
    EXPECT_FALSE(s->poll_stats().event.keepalives.count);

    std::optional<std::expected<void, core::IoError>> written;
    const auto three = one_write("a", 3);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { written = co_await s->write_pending(three); }, asio::detached);
    auto publish = co_await broker.expect<Publish>();
    CO_ASSERT(publish);
    EXPECT_EQ(publish->qos, 2);
    // At QoS 2 the write goes through PUBLISH, PUBREC, PUBREL and PUBCOMP, and all four must carry
    // the same packet id. The broker holds back the PUBCOMP until it has seen the PUBREL.
    co_await broker.send(PubRec{*publish->packet_id});
    auto rel = co_await broker.expect<PubRel>();
    CO_ASSERT(rel);
    EXPECT_EQ(rel->packet_id, *publish->packet_id);
    co_await broker.send(PubComp{*publish->packet_id});
    while (!written) co_await test::sleep_for(milliseconds(5));
    EXPECT_TRUE(written->has_value());
  });
}

TEST(MqttSession, ASubAckForAnotherPacketIdIsNotTheAnswer) {
  // Only a stray SUBACK: the connect waits for its own and times out.
  // A stray one, then the right one: the session subscribes.
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered" : "unanswered");
    run([answered]() -> asio::awaitable<void> {
      auto links = co_await test::tcp_pair();
      RawPeer broker(std::move(links.server), ProtocolVersion::V311);
      std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
      const auto cfg = config(JsonValue::object(), {topic_var("a", "t")});
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> {
            // The short limit of 400 ms keeps the unanswered case brief, and the error text
            // checked below names it.
            session = co_await MqttSession::connect(std::move(links.client), cfg, milliseconds(400));
          },
          asio::detached);
      co_await broker.expect<Connect>();
      co_await broker.send(ConnAck{false, 0});
      auto subscribe = co_await broker.expect<Subscribe>();
      CO_ASSERT(subscribe);
      // The stray SUBACK has the next packet id and the failure code 0x80. If it were taken for
      // the answer, both cases would end with a failed SUBSCRIBE instead of a timeout or a
      // session.
      const SubAck stray{static_cast<std::uint16_t>(subscribe->packet_id + 1), Bytes(1, 0x80)};
      co_await broker.send(stray);
      if (answered) {
        const SubAck granted{subscribe->packet_id, Bytes(1, 0)};
        co_await broker.send(granted);
      }
      co_await test::wait_until([&] { return session.has_value(); }, "the connect to finish");
      CO_ASSERT(session);
      if (answered) {
        CO_ASSERT(session->has_value());
        // The connect went on waiting after the stray packet and took the grant that followed it.
        EXPECT_EQ((**session)->poll_stats().event.subscriptions, 1u);
      } else {
        CO_ASSERT(!session->has_value());
        EXPECT_EQ(session->error().display(), std::string("no SUBACK within 400 ms"));
      }
    });
  }
}

TEST(MqttSession, ALengthThatClaimsMoreThanThePacketCarriesIsAnError) {
  // Each length or count inside a packet the client reads, claiming more bytes
  // than its packet holds. At the CONNACK and SUBACK the connect fails; later
  // the link closes, the read counts as bad and the variable gets no value.
  enum class At { ConnAck, SubAck, Poll };
  struct Case {
    const char* what;
    ProtocolVersion version;
    // The stage at which the broken packet is sent; the exchange before it is carried out
    // properly.
    At at;
    const char* bytes;
  };
  // In the second case the packet announces 3 bytes: flags 00, code 00 and a properties length of
  // 09 with nothing behind it. In the first PUBLISH case the topic claims 9 bytes where 2 are
  // left. The outer length matches the bytes sent, so the error has to come from the inner field
  // and not from waiting for more data.
  const Case cases[] = {
      {"CONNACK cut short", ProtocolVersion::V311, At::ConnAck, "200100"},
      {"CONNACK properties", ProtocolVersion::V5, At::ConnAck, "2003000009"},
      {"CONNACK properties length cut", ProtocolVersion::V5, At::ConnAck, "2003000080"},
      {"SUBACK packet id", ProtocolVersion::V311, At::SubAck, "900100"},
      {"SUBACK properties", ProtocolVersion::V5, At::SubAck, "9004000109" "00"},
      {"PUBLISH topic length", ProtocolVersion::V311, At::Poll, "30040009" "7437"},
      {"PUBLISH packet id", ProtocolVersion::V311, At::Poll, "3203" "000174"},
      {"PUBLISH properties", ProtocolVersion::V5, At::Poll, "3005" "0001740537"},
      {"PUBACK packet id", ProtocolVersion::V311, At::Poll, "400100"},
      {"PUBREC packet id", ProtocolVersion::V311, At::Poll, "500100"},
      {"PUBREL packet id", ProtocolVersion::V311, At::Poll, "620100"},
      {"PUBCOMP packet id", ProtocolVersion::V311, At::Poll, "700100"},
      {"UNSUBACK packet id", ProtocolVersion::V311, At::Poll, "b00100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&c]() -> asio::awaitable<void> {
      auto links = co_await test::tcp_pair();
      RawPeer broker(std::move(links.server), c.version);
      const auto version_text = c.version == ProtocolVersion::V5 ? "5.0" : "3.1.1";
      // As text, nearly any payload bytes would make a value, so a null at the end shows that
      // nothing of the broken PUBLISH was stored.
      const auto cfg = config(JsonValue{{"protocolVersion", version_text}, {"payloadFormat", "Text"}},
                              {topic_var("a", "t", "String")});
      std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> { session = co_await MqttSession::connect(std::move(links.client), cfg); },
          asio::detached);
      co_await broker.expect<Connect>();
      if (c.at == At::ConnAck) {
        co_await broker.send_bytes(hex_bytes(c.bytes));
      } else {
        co_await broker.send(ConnAck{false, 0});
        auto subscribe = co_await broker.expect<Subscribe>();
        CO_ASSERT(subscribe);
        // The broken SUBACK takes the place of the grant, so the session never gets past its
        // connect.
        if (c.at == At::SubAck) {
          co_await broker.send_bytes(hex_bytes(c.bytes));
        } else {
          const SubAck granted{subscribe->packet_id, Bytes(1, 0)};
          co_await broker.send(granted);
        }
      }
      co_await test::wait_until([&] { return session.has_value(); }, "the connect to finish");
      CO_ASSERT(session);
      // Both connect stages must give the same decode error. There is no session to poll in that
      // case, so the coroutine ends here.
      if (c.at != At::Poll) {
        CO_ASSERT(!session->has_value());
        EXPECT_EQ(session->error().display(), std::string("MQTT decode error: truncated packet body"));
        co_return;
      }
      CO_ASSERT(session->has_value());
      co_await broker.send_bytes(hex_bytes(c.bytes));
      // The poll itself returns normally: the decode error shows in the link state and the
      // bad-read counter, and the variable is still listed, with null.
      auto values = co_await (**session)->poll();
      EXPECT_FALSE((**session)->is_ok());
      EXPECT_EQ((**session)->poll_stats().read.bad, 1u);
      EXPECT_TRUE(value_of(values, "a").is_null()) << value_of(values, "a");
      EXPECT_TRUE(co_await broker.ends());
    });
  }
}

}  // namespace
}  // namespace korvidane::io::mqtt

KV_COROUTINE_FRAMES_END
