// Secured channels against node-opcua's server: every policy in Sign and
// SignAndEncrypt with an encrypted login, a server that trusts the stored
// client certificate only once told to, a changed server certificate refused,
// and a channel that renews its token past the server's lifetime.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "host/secret_box.hpp"
#include "io/opc-ua/browse.hpp"
#include "io/opc-ua/client.hpp"
#include "io/opc-ua/factory.hpp"
#include "io/opc-ua/services.hpp"
#include "io/opc-ua/tests/peer_support.hpp"
#include "tests/support/peers_required.hpp"
#include "io/opc-ua/tests/tcp_fixture.hpp"

namespace korvidane::io::opcua {
namespace {

namespace asio = boost::asio;
using core::JsonValue;
using test::run;

using Peer = test::NodeOpcuaServer;

// The client's data folder with the host's sealing of the private key.
std::shared_ptr<ClientTrust> trust_in(const std::string& data_dir) {
  // Both callbacks share ownership of the box, so it lives as long as the ClientTrust that takes
  // them. They must pass the same "private_key" label. A second call with the same folder builds a
  // new ClientTrust over the same files, which the tests use to play a restarted process.
  auto box = std::make_shared<host::SecretBox>(std::filesystem::path(data_dir) / "secret.key");
  KeyProtection protection{
      [box](std::string_view clear) { return box->protect(clear, "private_key"); },
      [box](const JsonValue& stored) { return box->unprotect(stored, "private_key"); },
  };
  return std::make_shared<ClientTrust>(data_dir, std::move(protection));
}

core::Variable var(std::string name, std::string node) {
  core::Variable v;
  v.name = std::move(name);
  v.parameters["NodeId"] = std::move(node);
  return v;
}

// Starts with the single variable Double, so a poll on an unchanged config yields one value. Tests
// with other variables clear the list first. connect() reads the port back from the connection
// object.
core::SessionConfig config_for(std::uint16_t port, JsonValue settings) {
  core::SessionConfig c;
  c.variables = {var("Double", "ns=1;s=Double")};
  c.settings = std::move(settings);
  c.connection = JsonValue{{"hostname", "127.0.0.1"}, {"port", port}};
  c.comm_type = core::ECommType::TcpClient;
  return c;
}

// Opens the TCP link, then lets the factory build the session on it. A failure at either step
// comes back as an IoError, so callers check one result. The config is taken by reference and must
// outlive the await.
asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> connect(const core::SessionConfig& c,
                                                                                std::shared_ptr<ClientTrust> trust) {
  comm::tcp::CommTcpClientConnector connector("127.0.0.1", c.connection["port"].get<std::uint16_t>(),
                                              core::MessageLog());
  auto link = co_await connector.open();
  if (!link) co_return std::unexpected(core::IoError(link.error()));
  SystemOpcUaFactory factory(std::move(trust));
  co_return co_await factory.build_session(std::move(*link), c);
}

// The timer runs on the coroutine's own executor, so the wait suspends this coroutine without
// blocking the thread, and the channel's other work can go on.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(OpcUaSecurityPeer, EveryPolicyAndModeReadsWritesAndLogsInEncrypted) {
  REQUIRE_NODE_OPCUA();
  test::TempDir pki, data;
  // With --accept-unknown the server takes a client certificate it has never seen. Without it the
  // first connection is refused, as the administrator test below shows.
  Peer peer(pki.path, {"--accept-unknown"});
  ASSERT_NE(peer.port(), 0);
  auto trust = trust_in(data.path);
  int round = 0;
  for (const char* policy : {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}) {
    for (const char* mode : {"Sign", "SignAndEncrypt"}) {
      SCOPED_TRACE(std::string(policy) + " " + mode);
      // The value differs each round, from 11.5 in the first to 16.5 in the sixth, so a read can't
      // pass on what an earlier round left in the server.
      double value = 10.5 + ++round;
      auto cfg = config_for(
          peer.port(),
          JsonValue{{"securityPolicy", policy}, {"securityMode", mode}, {"user", "operator"}, {"password", "secret"}});
      std::vector<core::WriteItem> write{core::WriteItem{"Double", value}};
      run([&]() -> asio::awaitable<void> {
        auto s = co_await connect(cfg, trust);
        // CO_ASSERT stands in for ASSERT_TRUE because gtest's fatal macros use a plain return,
        // which a coroutine does not allow.
        CO_ASSERT(s.has_value());
        auto w = co_await (*s)->write_pending(write);
        EXPECT_TRUE(w.has_value()) << w.error().display();
        auto v = co_await (*s)->poll();
        CO_ASSERT(v.size() == 1);
        EXPECT_TRUE(v[0].ok) << v[0].error;
        EXPECT_EQ(v[0].value, JsonValue(value));
      });
    }
  }
  // One identity made once, whatever the number of connections.
  auto der = test::read_file(trust->certificate_path().string());
  EXPECT_FALSE(der.empty());
  // The key file must not hold a readable PEM key: trust_in seals it before it reaches the disk.
  EXPECT_EQ(test::read_file(trust->key_path().string()).find("PRIVATE KEY"), std::string::npos);

  // A wrong password is refused by the server, over an encrypted channel too.
  auto wrong = config_for(
      peer.port(), JsonValue{{"securityPolicy", "Aes256_Sha256_RsaPss"}, {"user", "operator"}, {"password", "wrong"}});
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(wrong, trust);
    CO_ASSERT(!s.has_value());
    // Matching the status name ties the refusal to the login. A failed connection or handshake
    // would also give an error, but not this one.
    EXPECT_NE(s.error().display().find("BadUserAccessDenied"), std::string::npos) << s.error().display();
  });

  // The browse command takes the same secured road.
  core::Registry registry;
  registry.add_comm(std::make_unique<comm::tcp::CommTcpClientFactory>());
  JsonValue conn{{"hostname", "127.0.0.1"}, {"port", peer.port()}};
  // Both settings are spelled differently from the loop above, without underscores in the policy
  // and with a lower-case mode, so the browse must accept these forms too.
  JsonValue secured{{"securityPolicy", "Aes128Sha256RsaOaep"}, {"securityMode", "sign"}};
  std::optional<std::string> plant = "ns=1;s=Plant";
  run([&]() -> asio::awaitable<void> {
    auto r = co_await opc_ua_browse(registry, conn, secured, core::ECommType::TcpClient, plant, trust);
    CO_ASSERT(r.has_value());
    EXPECT_GT(r->size(), 10u);
  });
  // The bytes read before the refused login and the browse still match, so neither of them made a
  // new certificate.
  EXPECT_EQ(test::read_file(trust->certificate_path().string()), der);
}

// A secured session with more variables than one chunk holds: its Write and
// its Read go out in requests that each fit the server's buffer once signed
// (and encrypted).
TEST(OpcUaSecurityPeer, SecuredReadsAndWritesOfManyVariablesFitTheServerBuffer) {
  REQUIRE_NODE_OPCUA();
  constexpr int kNodes = 5000;
  test::TempDir pki, data;
  Peer peer(pki.path, {"--accept-unknown", "--bulk", std::to_string(kNodes)});
  ASSERT_NE(peer.port(), 0);
  auto trust = trust_in(data.path);
  for (const char* mode : {"Sign", "SignAndEncrypt"}) {
    SCOPED_TRACE(mode);
    auto cfg = config_for(peer.port(), JsonValue{{"securityPolicy", "Basic256Sha256"}, {"securityMode", mode}});
    // Drops the Double that config_for put in, so that result i belongs to Bulk i.
    cfg.variables.clear();
    std::vector<core::WriteItem> writes;
    // "Sign" has four letters, so mode[4] is its terminator and the offset is 0.25;
    // "SignAndEncrypt" has an A there and gets 0.75. Bulk7 is thus 7.25 and then 7.75, and the
    // second round can't pass on the first round's values.
    const double offset = mode[4] == 0 ? 0.25 : 0.75;
    for (int i = 0; i < kNodes; ++i) {
      cfg.variables.push_back(var("Bulk" + std::to_string(i), "ns=1;s=Bulk" + std::to_string(i)));
      writes.push_back(core::WriteItem{"Bulk" + std::to_string(i), JsonValue(i + offset)});
    }
    run(
        [&]() -> asio::awaitable<void> {
          auto s = co_await connect(cfg, trust);
          CO_ASSERT(s.has_value());
          auto w = co_await (*s)->write_pending(writes);
          EXPECT_TRUE(w.has_value()) << w.error().display();
          auto v = co_await (*s)->poll();
          CO_ASSERT(v.size() == static_cast<std::size_t>(kNodes));
          // Results are compared by index, so the poll must keep the order of cfg.variables. The
          // loop stops at the first mismatch to avoid thousands of identical failures.
          for (int i = 0; i < kNodes; ++i)
            if (!v[i].ok || v[i].value != JsonValue(i + offset)) {
              ADD_FAILURE() << "Bulk" << i << ": " << v[i].error << " " << v[i].value.dump();
              break;
            }
        },
        std::chrono::seconds(60));
  }
}

TEST(OpcUaSecurityPeer, AServerTrustsTheStoredClientCertificateOnceItsAdministratorDoes) {
  REQUIRE_NODE_OPCUA();
  test::TempDir pki, data;
  // Started without --accept-unknown, so the client's certificate has to be trusted explicitly.
  Peer peer(pki.path);
  ASSERT_NE(peer.port(), 0);
  auto cfg = config_for(peer.port(), JsonValue{{"securityPolicy", "Basic256Sha256"}});
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(cfg, trust_in(data.path));
    CO_ASSERT(!s.has_value());
    EXPECT_NE(s.error().display().find("BadSecurityChecksFailed"), std::string::npos) << s.error().display();
  });
  // The certificate the client made on first use is the one to trust; a new
  // process (a fresh ClientTrust) loads it again instead of making another.
  auto trust = trust_in(data.path);
  // This must follow the refused attempt, which left the certificate on disk. If the client made
  // another one now, the server would trust one certificate and be shown a different one.
  ASSERT_TRUE(peer.trust(trust->certificate_path().string()));
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(cfg, trust);
    CO_ASSERT(s.has_value());
    auto v = co_await (*s)->poll();
    EXPECT_TRUE(v[0].ok) << v[0].error;
  });
}

TEST(OpcUaSecurityPeer, AChangedServerCertificateIsRefused) {
  REQUIRE_NODE_OPCUA();
  // Two PKI folders give the two servers different certificates, while the single data folder
  // keeps the client's pins across both.
  test::TempDir first_pki, second_pki, data;
  // The port is picked up front because pins are kept by endpoint URL: the second server must
  // answer at exactly the first one's address to meet its pin.
  auto port = test::free_tcp_port();
  auto trust = trust_in(data.path);
  auto cfg = config_for(port, JsonValue{{"securityPolicy", "Aes256_Sha256_RsaPss"}});
  {
    Peer peer(first_pki.path, {"--accept-unknown", "--port", std::to_string(port)});
    ASSERT_EQ(peer.port(), port);
    run([&]() -> asio::awaitable<void> {
      auto s = co_await connect(cfg, trust);
      EXPECT_TRUE(s.has_value()) << s.error().display();
    });
    // The first server has to release the port before the second one can listen on it.
    peer.stop();
  }
  // The successful connection above has written the pin. Checking for it here shows that the
  // refusal below comes from a recorded certificate.
  auto pins = JsonValue::parse(test::read_file(trust->pin_path().string()));
  std::string url = fmt::format("opc.tcp://127.0.0.1:{}", port);
  ASSERT_TRUE(pins.contains(url)) << pins.dump();
  Peer other(second_pki.path, {"--accept-unknown", "--port", std::to_string(port)});
  ASSERT_EQ(other.port(), port);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(cfg, trust);
    CO_ASSERT(!s.has_value());
    std::string text = s.error().display();
    EXPECT_NE(text.find("server certificate of " + url + " changed"), std::string::npos) << text;
    EXPECT_NE(text.find(trust->pin_path().string()), std::string::npos) << text;
  });
}

TEST(OpcUaSecurityPeer, TheChannelRenewsItsTokenAndOutlivesItsLifetime) {
  REQUIRE_NODE_OPCUA();
  test::TempDir pki, data;
  Peer peer(pki.path, {"--accept-unknown", "--token-lifetime", "3000"});
  ASSERT_NE(peer.port(), 0);
  auto cfg = config_for(peer.port(), JsonValue{{"securityPolicy", "Aes128_Sha256_RsaOaep"}});
  auto settings = read_connect_settings(cfg);
  // The settings are read from the session config alone, so the trust store is added by hand. The
  // test calls connect_client directly because it needs the channel itself.
  settings.trust = trust_in(data.path);
  run(
      [&]() -> asio::awaitable<void> {
        comm::tcp::CommTcpClientConnector connector("127.0.0.1", peer.port(), core::MessageLog());
        auto link = co_await connector.open();
        CO_ASSERT(link.has_value());
        auto client = co_await connect_client(std::move(*link), settings, "Korvidane");
        CO_ASSERT(client.has_value());
        // A reference into the client, valid until close_client takes the client over at the end.
        auto& ch = *client->channel;
        EXPECT_EQ(ch.revised_lifetime_ms(), 3000u);
        std::set<std::uint32_t> tokens{ch.token_id()};
        const std::vector<NodeId> nodes{NodeId::str(1, "Double")};
        // Three lifetimes and more: without renewal the server drops the
        // channel at 125% of one.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(10000);
        while (std::chrono::steady_clock::now() < end) {
          auto v = co_await read_values(ch, client->session.authentication_token, nodes);
          CO_ASSERT(v.has_value());
          tokens.insert(ch.token_id());
          // A pause of 250 ms gives about a dozen reads per 3000 ms lifetime, often enough to see
          // each token before the next replaces it.
          co_await sleep_ms(250);
        }
        // Renewals no later than 3, 6 and 9 seconds into the ten-second loop add three tokens to
        // the first, hence at least four. Earlier renewal only raises the count.
        EXPECT_GE(tokens.size(), 4u);
        EXPECT_TRUE(ch.is_ok());
        co_await close_client(std::move(*client));
      },
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace korvidane::io::opcua
