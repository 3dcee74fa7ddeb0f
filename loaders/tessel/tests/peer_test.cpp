// Both online loaders against the Mono Tessel service: machines from GetPlc,
// points and addresses from GetPlcAddresses, and the block parameters of the
// chosen points from GetBlockData, each query over its own reliable session.
#include <gtest/gtest.h>

#include "loaders/tessel/loaders.hpp"
#include "tests/support/run.hpp"
#include "wcf/nettcp/tests/mono_peer.hpp"

namespace korvidane::loaders::tessel {
namespace {

using boost::asio::awaitable;

TEST(TesselLoadersMono, TesselOnline) {
  wcf::testing::MonoTesselService service;
  KV_REQUIRE_MONO_SERVICE(service);
  TesselOnlineLoader loader;
  loader.set_settings({{"hostname", "127.0.0.1"}, {"port", service.port()}});
  boost::asio::io_context io;
  auto machines = korvidane::testing::run(io, loader.get_machines());
  ASSERT_TRUE(machines.has_value()) << machines.error();
  ASSERT_EQ(machines->size(), 2u);
  EXPECT_EQ((*machines)[0].name, "Boiler house");
  // Here the hostname is the server's address from the settings, whereas the Modicon test expects
  // the PLC's own 10.0.0.3.
  EXPECT_EQ((*machines)[0].hostname, "127.0.0.1");
  EXPECT_EQ((*machines)[1].name, "7");
  auto points = korvidane::testing::run(io, loader.get_points((*machines)[0]));
  ASSERT_TRUE(points.has_value()) << points.error();
  // Bad is offered like the others although the Modicon loader can't use its address: listing the
  // points does not check addresses.
  EXPECT_EQ(*points, (std::vector<std::string>{"Bad", "P1", "P2", "P3"}));
  // The points are asked for out of order and with one unknown name. Nope is dropped without an
  // error as long as another point resolves.
  auto vars = korvidane::testing::run(io, loader.get_variables((*machines)[0], {"P2", "P1", "Nope"}));
  ASSERT_TRUE(vars.has_value()) << vars.error();
  std::vector<std::string> got;
  for (const auto& v : vars->variables)
    got.push_back(v.name + " " + v.type_name + (v.write ? " w " : " r ") + v.parameters.at("TesselEntityId"));
  // Each point expands into one variable per block parameter, named by point, dot and key. P1
  // comes ahead of P2 although P2 was asked for first, and only Setpoint is writable.
  const std::vector<std::string> want = {
      "P1.Count int r 00000000-0000-0000-0000-0000000000a1",
      "P1.Label string r 00000000-0000-0000-0000-0000000000a1",
      "P1.Running int r 00000000-0000-0000-0000-0000000000a1",
      "P1.Setpoint double w 00000000-0000-0000-0000-0000000000a1",
      "P2.Count int r 00000000-0000-0000-0000-0000000000a2",
      "P2.Label string r 00000000-0000-0000-0000-0000000000a2",
      "P2.Running int r 00000000-0000-0000-0000-0000000000a2",
      "P2.Setpoint double w 00000000-0000-0000-0000-0000000000a2",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(vars->variables[0].parameters.at("TesselPoint"), "P1");
  EXPECT_EQ(vars->variables[0].parameters.at("TesselKey"), "Count");
  // With no point left that resolves, the call fails instead of returning an empty list.
  auto none = korvidane::testing::run(io, loader.get_variables((*machines)[0], {"Nope"}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "none of the selected points resolved to an entity");
}

TEST(TesselLoadersMono, ModiconOnline) {
  wcf::testing::MonoTesselService service;
  KV_REQUIRE_MONO_SERVICE(service);
  ModiconModbusOnlineLoader loader;
  // loader_settings always answers port 808 and ignores the 502 set below, so the override is what
  // lets the loader reach the service's own port.
  loader.port_override = service.port();
  loader.set_settings({{"hostname", "127.0.0.1"}, {"port", 502}});
  boost::asio::io_context io;
  auto machines = korvidane::testing::run(io, loader.get_machines());
  ASSERT_TRUE(machines.has_value()) << machines.error();
  ASSERT_EQ(machines->size(), 2u);
  EXPECT_EQ((*machines)[0].hostname, "10.0.0.3");
  // A PLC without an address still becomes a machine, with an empty hostname.
  EXPECT_EQ((*machines)[1].hostname, "");
  auto vars = korvidane::testing::run(io, loader.get_variables((*machines)[0], {"P1", "P2", "P3", "Bad"}));
  ASSERT_TRUE(vars.has_value()) << vars.error();
  // Four points give three variables: Bad, with 400101.3, ends up in the warnings checked below.
  ASSERT_EQ(vars->variables.size(), 3u);
  EXPECT_EQ(vars->variables[0].type_name, "UInt16 LittleEndian");
  EXPECT_EQ(vars->variables[0].parameters.at("ModbusAddress"), "100");
  EXPECT_EQ(vars->variables[1].type_name, "UInt32 LittleEndian");  // AddressConvertedSize 32
  EXPECT_EQ(vars->variables[2].parameters.at("ModbusArea"), "Coil");
  EXPECT_EQ(vars->metadata["commNetHostname"], "10.0.0.3");
  EXPECT_EQ(vars->metadata["warnings"][0]["value"], "400101.3");
  // When every chosen point fails, the call reports an error in place of an empty list with
  // warnings.
  auto none = korvidane::testing::run(io, loader.get_variables((*machines)[0], {"Bad"}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "selected points produced no Modbus addresses");
}

}  // namespace
}  // namespace korvidane::loaders::tessel
