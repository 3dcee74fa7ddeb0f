// The OPC DA descriptor and settings object as the host and front end see them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "io/opc-da/factory.hpp"

namespace korvidane::io::opcda {
namespace {

TEST(OpcDaFactory, DescriptorDefaultsAndRefusals) {
  const SystemOpcDaFactory f;
  EXPECT_EQ(f.name(), "OPC DA");
  EXPECT_EQ(f.settings_view_id(), "io.opcda.settings");
  EXPECT_EQ(f.io_type(), core::EIoSystemType::Plc);
  EXPECT_EQ(f.supported_comm_types(), std::vector<core::ECommType>{core::ECommType::TcpClient});
  EXPECT_FALSE(f.supports_memory_write());
  EXPECT_TRUE(f.manages_own_transport());
  std::vector<std::string> names;
  for (const auto& field : f.settings_fields()) names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"progId", "clsid", "domain", "username", "password", "authLevel",
                                             "updateRateMs", "deadbandPct"}));
  ASSERT_EQ(f.variable_fields().size(), 1u);
  EXPECT_EQ(f.variable_fields()[0].name, "OpcItemId");

  auto system = f.create();
  EXPECT_EQ(system->get("updateRateMs"), 1000);
  EXPECT_EQ(system->get("clsid"), "");
  EXPECT_EQ(system->get("progId"), "Korvidane.OpcDaSimServer.DA");
  EXPECT_EQ(system->get("authLevel"), "PktIntegrity");
  EXPECT_TRUE(system->get("nothing").is_null());
  system->set("progId", "Other.Server");
  EXPECT_EQ(system->get("progId"), "Other.Server");

  boost::asio::io_context io;
  core::SessionConfig config;
  auto session = boost::asio::co_spawn(io, f.build_session(nullptr, config), boost::asio::use_future);
  io.run();
  EXPECT_EQ(session.get().error().display(), "protocol has no session builder");
  EXPECT_EQ(f.build_server(config, nullptr).error().display(), "protocol has no server");
}

}  // namespace
}  // namespace korvidane::io::opcda
