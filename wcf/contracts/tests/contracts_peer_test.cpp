// The service client and the contracts against Mono's WCF: a NetTcpBinding
// service at the three Tessel paths (framing, binary XML with Mono's session
// dictionary, SOAP 1.2 and addressing; the reliable-session messages answered
// by the service itself), a service fault, and the framing checked by tshark.
#include <gtest/gtest.h>

#include "tests/support/peer_support.hpp"
#include "tests/support/run.hpp"
#include "wcf/contracts/contracts.hpp"
#include "wcf/nettcp/service_client.hpp"
#include "wcf/nettcp/tests/mono_peer.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::wcf::contracts {
namespace {

using boost::asio::awaitable;
using korvidane::testing::peers::Capture;
using wcf::testing::MonoTesselService;

TEST(ContractsMono, ServiceCallsOverOneSequence) {
  MonoTesselService service;
  KV_REQUIRE_MONO_SERVICE(service);
  Capture capture("tcp port " + std::to_string(service.port()), service.dir());
  boost::asio::io_context io;
  korvidane::testing::run(io, [&]() -> awaitable<void> {
    auto c = co_await TesselClient::connect("127.0.0.1", service.port(), std::string(kBlockAlgoPath), false);
    CO_ASSERT(c.has_value());
    const auto a = *parse_guid("0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff");
    const auto b = *parse_guid("00000000-0000-0000-0000-000000000001");
    const auto action = soap_action(kBlockAlgoNs, "GetBlockData");
    for (int round = 0; round < 3; ++round) {
      const auto body = get_block_data_body({a, b});
      auto reply = co_await c->call(action, body);
      if (!reply) ADD_FAILURE() << reply.error().display() << "\n" << service.output();
      CO_ASSERT(reply.has_value());
      const auto records = block_data_records(reply->events);
      CO_ASSERT(records.size() == 2u);
      EXPECT_EQ(records[0].entity_id, a);
      EXPECT_EQ(records[1].entity_id, b);
      const auto& v = records[0].block_in_values;
      CO_ASSERT(v.contains("Setpoint") && v.contains("Label") && v.contains("Running") && v.contains("Count"));
      EXPECT_EQ(v.at("Setpoint").data_type, 1);
      EXPECT_EQ(v.at("Setpoint").double_value, 12.5);
      EXPECT_EQ(v.at("Setpoint").write_rights, 2);
      EXPECT_EQ(v.at("Running").binary_value, 1);
      EXPECT_EQ(v.at("Count").binary_value, -3);
      EXPECT_EQ(v.at("Label").text_value, "Pump 0b7e");
    }
    // A service fault comes back as an error with Mono's code and reason,
    // and the sequence goes on.
    const auto refused = get_block_data_body({*parse_guid("ffffffff-ffff-ffff-ffff-ffffffffffff")});
    auto fault = co_await c->call(action, refused);
    CO_ASSERT(!fault.has_value());
    EXPECT_TRUE(fault.error().is_fault());
    EXPECT_FALSE(fault.error().is_sequence_fault());
    EXPECT_EQ(fault.error().display(),
              "XML Error: SOAP fault Receiver/a:EntityRefused: entity refused by the test service");
    const auto body = get_block_data_body({a});
    auto again = co_await c->call(action, body);
    CO_ASSERT(again.has_value());
    EXPECT_EQ(block_data_records(again->events).size(), 1u);
    co_await c->close();
  }());
  KV_REQUIRE_CAPTURE(capture);
  auto result = capture.check("tcp.port==" + std::to_string(service.port()) + ",mc-nmf", "mc-nmf");
  EXPECT_GT(result.packets, 8);
  EXPECT_EQ(result.problems.substr(0, 2000), "");
}

}  // namespace
}  // namespace korvidane::wcf::contracts

KV_COROUTINE_FRAMES_END
