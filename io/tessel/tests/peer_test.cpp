// The TESSEL driver against Mono's WCF: the factory's session reads the
// parameters of two blocks cycle after cycle over one sequence, and a service
// fault reaches the variables without ending the session.
#include <gtest/gtest.h>

#include "io/tessel/factory.hpp"
#include "io/tessel/session.hpp"
#include "tests/support/run.hpp"
#include "wcf/nettcp/tests/mono_peer.hpp"

namespace korvidane::io::tessel {
namespace {

using boost::asio::awaitable;

core::Variable var(std::string name, std::string entity, std::string key, std::uint32_t bits = 0) {
  core::Variable v;
  v.name = std::move(name);
  v.size_in_bits = bits;
  v.parameters["TesselEntityId"] = std::move(entity);
  v.parameters["TesselKey"] = std::move(key);
  return v;
}

TEST(TesselMono, DriverReadsBlockParameters) {
  wcf::testing::MonoTesselService service;
  KV_REQUIRE_MONO_SERVICE(service);
  core::SessionConfig config;
  config.connection = {{"hostname", "127.0.0.1"}, {"port", service.port()}};
  config.variables = {var("sp", "0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff", "Setpoint"),
                      var("run", "0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff", "Running", 1),
                      var("count", "{00000000-0000-0000-0000-000000000002}", "Count"),
                      var("label", "00000000000000000000000000000002", "Label"),
                      var("missing", "00000000-0000-0000-0000-000000000002", "NoSuchKey")};
  SystemTesselFactory factory;
  boost::asio::io_context io;
  korvidane::testing::run(io, [&]() -> awaitable<void> {
    auto s = co_await factory.build_session_direct(config);
    if (!s) ADD_FAILURE() << s.error().display();
    CO_ASSERT(s.has_value());
    for (int cycle = 0; cycle < 5; ++cycle) {
      const auto v = co_await (*s)->poll();
      CO_ASSERT(v.size() == 5u);
      EXPECT_EQ(v[0].value, 12.5);
      EXPECT_EQ(v[1].value, true);
      EXPECT_EQ(v[2].value, -3);
      EXPECT_EQ(v[3].value, "Pump 0000");
      EXPECT_EQ(v[4].error, "not in GetBlockData response");
      EXPECT_TRUE((*s)->is_ok());
    }
    auto* session = static_cast<TesselSession*>(s->get());
    EXPECT_EQ(session->reliable_session().next_message_number, 6u);
    EXPECT_EQ(session->reliable_session().highest_received, 5u);
  }());

  // The service refuses one entity with a fault: the variables show it, the session goes on.
  config.variables.push_back(var("refused", "ffffffff-ffff-ffff-ffff-ffffffffffff", "Setpoint"));
  korvidane::testing::run(io, [&]() -> awaitable<void> {
    auto s = co_await factory.build_session_direct(config);
    CO_ASSERT(s.has_value());
    const auto v = co_await (*s)->poll();
    CO_ASSERT(v.size() == 6u);
    EXPECT_EQ(v[0].error, "XML Error: SOAP fault Receiver/a:EntityRefused: entity refused by the test service");
    EXPECT_TRUE((*s)->is_ok());
  }());
}

}  // namespace
}  // namespace korvidane::io::tessel
