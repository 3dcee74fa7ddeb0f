// What the registration of the linked modules puts into the registry, and how
// module registrations meet the pending driver table, the loader list and the
// dispatcher's placeholders.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/registry.hpp"
#include "host/command_table.hpp"
#include "plugin/host_context.hpp"
#include "plugin/modules.hpp"

namespace korvidane::host {
namespace {

// Runs a registration function through load_modules and checks the registry, loader list and
// command list that come back. The first test uses the real linked registration and compares the
// order of transports and drivers, some transport traits and the first two loaders with fixed
// values. The second registers two small modules made here, passes their commands to
// build_command_table and runs two of the resulting tasks. Names are compared as whole ordered
// vectors, so a moved entry fails just as a lost one does.
std::vector<std::string> comm_names(const core::Registry& r) {
  std::vector<std::string> out;
  for (const auto& c : r.comms()) out.emplace_back(core::comm_type_name(c->comm_type()));
  return out;
}

std::vector<std::string> io_names(const core::Registry& r) {
  std::vector<std::string> out;
  for (const auto& io : r.ios()) out.emplace_back(io->name());
  return out;
}

// Compared as a whole with io_names, so adding, removing or moving a linked driver needs the same
// change here.
const std::vector<std::string> kDriverOrder{"Modbus", "Siemens S7", "Siemens S7 Plus", "ADS",    "OPC DA",
                                            "OPC UA", "Barcode",    "Capture",         "CLX",    "ABx",
                                            "MQTT",   "Firmata",    "ReDedide",        "TESSEL", "History"};

TEST(LinkedModules, TransportsAndDriversInTheirOrder) {
  auto modules = load_modules(register_linked_modules);
  // r refers to the registry held by modules, so modules has to stay alive as long as r is used.
  const core::Registry& r = *modules.registry;

  std::vector<std::string> transports{"TcpClient", "TcpServer", "Udp", "WebSocket", "WsServer", "Serial", "Ssh"};
  auto names = comm_names(r);
  // Raw Ethernet joins only where libpcap can be loaded.
  if (names.size() == 8) transports.push_back("RawEther");
  // Seven names must match the list as it stands, and eight must end in RawEther. Any other count
  // leaves the expected list at seven entries and fails here.
  EXPECT_EQ(names, transports);
  EXPECT_EQ(io_names(r), kDriverOrder);

  struct Expect {
    core::ECommType type;
    bool server, datagram, runs;
  };
  // WebSocket and RawEther have no row, so their traits are not checked. Ssh is the one row with
  // runs set to false: its factory must be registered and still report that it does not run on
  // this host.
  for (const auto& e :
       {Expect{core::ECommType::TcpClient, false, false, true}, Expect{core::ECommType::TcpServer, true, false, true},
        Expect{core::ECommType::Udp, false, true, true}, Expect{core::ECommType::WsServer, true, false, true},
        Expect{core::ECommType::Serial, false, false, true}, Expect{core::ECommType::Ssh, false, false, false}}) {
    const auto* f = r.comm_factory(e.type);
    // Stops the test before the lines below dereference a missing factory.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->is_server(), e.server) << core::comm_type_name(e.type);
    EXPECT_EQ(f->is_datagram(), e.datagram) << core::comm_type_name(e.type);
    EXPECT_EQ(f->runs_on_this_host(), e.runs) << core::comm_type_name(e.type);
  }

  // Modbus must give a server even for an empty first argument and a null second one; only the
  // truth of the result is checked.
  EXPECT_TRUE(r.io_factory("Modbus")->build_server({}, nullptr));
  // The Mirel loaders take the first two places of the loader list.
  std::vector<std::string> loader_ids;
  for (const auto& l : modules.loaders->loaders()) loader_ids.emplace_back(l->id());
  // An ASSERT because the next two lines index the vector. More loaders may follow the first two
  // without failing the test.
  ASSERT_GE(loader_ids.size(), 2u);
  EXPECT_EQ(loader_ids[0], "mirel-xml-modbus");
  EXPECT_EQ(loader_ids[1], "mirel-xml-siemens");
}

// A loader that differs from its siblings only in its id. Each operation succeeds with an empty
// result, as the test looks only at ids and their order.
class FakeLoader final : public core::Loader {
 public:
  explicit FakeLoader(std::string id) : id_(std::move(id)) {}
  // The view points into id_, so it is valid only while the loader lives; the test copies it into
  // a std::string.
  std::string_view id() const override { return id_; }
  std::string_view group() const override { return "G"; }
  std::string_view label() const override { return id_; }
  bool accepts(std::string_view) const override { return true; }
  bool needs_file() const override { return false; }
  std::expected<void, std::string> set_file(const std::string&) override { return {}; }
  std::expected<void, std::string> set_settings(const core::JsonValue&) override { return {}; }
  boost::asio::awaitable<std::expected<std::vector<core::VarMachineDto>, std::string>> get_machines() override {
    // co_return makes this body a coroutine, and the empty vector becomes the success value of the
    // std::expected, not an error.
    co_return std::vector<core::VarMachineDto>{};
  }
  boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> get_points(
      core::VarMachineDto) override {
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<std::expected<core::LoadVariablesResult, std::string>> get_variables(
      core::VarMachineDto, std::vector<std::string>) override {
    co_return core::LoadVariablesResult{};
  }

 private:
  std::string id_;
};

class AdsLike final : public core::IoFactory {
 public:
  AdsLike() : core::IoFactory(core::IoDescriptor{"ADS", core::EIoSystemType::Plc, "io.ads.settings"}) {}
};

// Being a type of its own lets the test's dynamic_cast tell this object from another factory
// registered under the name "OPC UA".
class OpcUaLike final : public core::IoFactory {
 public:
  OpcUaLike() : core::IoFactory(core::IoDescriptor{"OPC UA", core::EIoSystemType::Plc, "io.opc-ua.settings"}) {}
};

CommandOutcome browse(HostContext&, nlohmann::json) { return std::string("[]"); }

// Two modules as the build would call them, the higher rank first: rank 6 brings
// a driver, a browse command and a loader; rank 4 a driver and the loaders around it.
void two_modules(ModuleRegistrar& r) {
  // The registrations that follow count for this module until the next begin_module, so the calls
  // cannot be regrouped freely. Ranks 6 and 4 are also the places of OPC UA and ADS in
  // kDriverOrder, counted from one.
  r.begin_module("io_opc_ua", 6);
  r.add_io(std::make_unique<OpcUaLike>());
  r.add_loader(5, std::make_shared<FakeLoader>("tessel-online"));
  // args is taken by value so that the coroutine frame owns it across suspension. ctx is only a
  // reference and must outlive the running task.
  r.define_task("opc_ua_browse", [](HostContext& ctx, nlohmann::json args) -> boost::asio::awaitable<CommandOutcome> {
    co_return browse(ctx, std::move(args));
  });
  r.begin_module("io_ads", 4);
  r.add_io(std::make_unique<AdsLike>());
  r.add_loader(4, std::make_shared<FakeLoader>("ads-online"));
  r.add_loader(3, std::make_shared<FakeLoader>("ads-tpy"));
}

TEST(ModuleRegistrar, ModulesTakeTheirRanksLoadersTheirPlacesCommandsTheirNames) {
  auto modules = load_modules(two_modules);
  // Registered as rank 6 then rank 4, listed as 4 then 6: the rank decides the order, not the
  // order of the calls.
  EXPECT_EQ(io_names(*modules.registry), (std::vector<std::string>{"ADS", "OPC UA"}));
  EXPECT_NE(dynamic_cast<const OpcUaLike*>(modules.registry->io_factory("OPC UA")), nullptr);

  std::vector<std::string> ids;
  for (const auto& l : modules.loaders->loaders()) ids.emplace_back(l->id());
  // Loaders were added at places 5, 4 and 3 and come out as 3, 4, 5, across the border between the
  // two modules.
  EXPECT_EQ(ids, (std::vector<std::string>{"ads-tpy", "ads-online", "tessel-online"}));
  EXPECT_EQ(modules.loaders->find("ads-online").value()->id(), "ads-online");
  // The lookup is case-sensitive, and the error repeats the id as it was asked for.
  EXPECT_EQ(modules.loaders->find("ADS-online").error(), "loader not found: ADS-online");

  // The module's body replaces the placeholder without a problem; the others stay.
  CommandTable table = build_command_table(modules.commands);
  EXPECT_TRUE(table.problems().empty());
  HostContext ctx;
  // Each call gets its own io_context. co_spawn only queues the task and io.run() drives it to its
  // end on this thread; calling f.get() before that would block forever, since nothing else runs
  // the context.
  auto run = [&](std::string_view name) {
    boost::asio::io_context io;
    auto f =
        boost::asio::co_spawn(io, table.find(name)->task_body(ctx, nlohmann::json::object()), boost::asio::use_future);
    io.run();
    return f.get();
  };
  EXPECT_EQ(run("opc_ua_browse"), std::string("[]"));
  // two_modules defines no opc_da_browse, so the placeholder answers, with an error that carries
  // the command's name.
  EXPECT_EQ(run("opc_da_browse").error(), "opc_da_browse is not available in this build");

  // A name the host defines itself is not a module's to take.
  ModuleCommand twice{"get_registry", [](HostContext&, const nlohmann::json&) -> CommandOutcome { return "1"; }, {}};
  // The clash is reported in problems() and not thrown, so a caller has to look there.
  EXPECT_EQ(build_command_table({twice}).problems(), (std::vector<std::string>{"get_registry is defined twice"}));
}

}  // namespace
}  // namespace korvidane::host
