// What create_connection gives a new connection of every registered driver
// over each of its transports: the driver's own settings defaults and the port
// its devices listen on, so that the connection works as made.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/registry.hpp"
#include "host/connection_store.hpp"
#include "host/secret_box.hpp"
#include "host/tests/command_fixture.hpp"
#include "plugin/modules.hpp"

namespace korvidane::host {
namespace {

using nlohmann::json;

// Creates a connection for each pair of registered driver and transport through create_connection,
// compares the answer with a table of expected defaults, then reads the connection back with
// get_connection. The fixture fills ctx with the linked modules' registry and a store in the
// scratch directory before the commands run. The pairs come from the registry and not from the
// table, so a new driver or transport without an entry fails, while a table entry that no driver
// offers goes unnoticed.
const json kTcpClient502 = {{"hostname", "127.0.0.1"}, {"port", 502}};
const json kTcpServer502 = {{"hostname", "0.0.0.0"}, {"port", 502}};
// port is a string here, unlike the number in the TCP settings. The JSON comparison respects the
// type, so "" and 0 are different.
const json kSerial = {{"port", ""}, {"baudRate", 9600}, {"dataBits", 8}, {"parity", "None"}, {"stopBits", 1}};
// Shared by each driver with a WebSocket entry: OPC UA keeps 502 here although its TcpClient
// default is 4840.
const json kWebSocket = {{"endpoint", "ws://127.0.0.1:502"}};
const json kEther = {{"network_device", ""}, {"mac", "00:00:00:00:00:00"}, {"local_mac", "00:00:00:00:00:00"}};

json client(int port) { return {{"hostname", "127.0.0.1"}, {"port", port}}; }
// The same shape as client with the listening address, so server(102) differs from client(102)
// only in hostname.
json server(int port) { return {{"hostname", "0.0.0.0"}, {"port", port}}; }

// settings holds for the driver whatever the transport, while connection has one entry for each
// transport. Siemens S7, for example, has one settings object and three connection entries.
struct Expected {
  json settings;
  std::map<std::string, json> connection;  // by transport name
};

// Each driver's defaults for a new connection, as its devices and its session
// expect them.
const std::map<std::string, Expected>& expected_defaults() {
  // Built once on the first call, so the returned reference stays valid for the test. Outer keys
  // must equal the driver's name() and inner keys the text of comm_type_name, or the lookups miss.
  // Drivers without settings need json::object(), because a default json is null and does not
  // equal {}.
  static const std::map<std::string, Expected> table{
      {"Modbus",
       {{{"optimizeGaps", true}, {"ignoreSlaveId", false}, {"concurrentRequests", 8}},
        {{"TcpClient", kTcpClient502},
         {"TcpServer", kTcpServer502},
         {"Udp", kTcpClient502},
         {"Serial", kSerial},
         {"WebSocket", kWebSocket}}}},
      {"Siemens S7",
       {{{"cpuType", "S71500"}, {"rack", 0}, {"slot", 0}, {"sourceTsap", "0100"}, {"destTsap", "0100"}},
        {{"TcpClient", client(102)}, {"TcpServer", server(102)}, {"RawEther", kEther}}}},
      {"Siemens S7 Plus", {{{"password", ""}}, {{"TcpClient", client(102)}}}},
      {"ADS",
       {{{"sourceAmsNetId", ""},
         {"targetAmsNetId", ""},
         {"twincatVersion", "TwinCAT 2"},
         {"amsPortTarget", 0},
         {"amsPortSource", 32905}},
        {{"TcpClient", client(48898)}}}},
      {"OPC DA",
       {{{"progId", "Korvidane.OpcDaSimServer.DA"},
         {"clsid", ""},
         {"domain", ""},
         {"username", ""},
         {"password", ""},
         {"authLevel", "PktIntegrity"},
         {"updateRateMs", 1000},
         {"deadbandPct", 0}},
        {{"TcpClient", client(135)}}}},
      {"OPC UA",
       {{{"securityPolicy", "None"},
         {"securityMode", "SignAndEncrypt"},
         {"subscribe", false},
         {"publishingIntervalMs", 500},
         {"user", ""},
         {"password", ""}},
        {{"TcpClient", client(4840)}, {"WebSocket", kWebSocket}}}},
      {"Barcode",
       {json::object(),
        {{"Serial", kSerial},
         {"TcpClient", client(3001)},
         {"WebSocket", kWebSocket},
         {"TcpServer", kTcpServer502},
         {"WsServer", kTcpServer502}}}},
      {"Capture",
       {{{"format", "RawText"}, {"hasColumnNames", false}, {"splitRegex", ";"}, {"endRegex", ""}, {"stream", true}},
        {{"TcpClient", kTcpClient502}}}},
      {"CLX",
       {{{"routePath", "1,0"}, {"connected", true}, {"batch", true}},
        {{"TcpClient", client(44818)}, {"TcpServer", server(44818)}}}},
      {"ABx",
       {{{"plcFamily", "Slc500"}, {"df1Crc", false}, {"swapWords", false}},
        {{"TcpClient", client(2222)}, {"TcpServer", server(2222)}, {"Serial", kSerial}}}},
      {"MQTT",
       {{{"protocolVersion", "3.1.1"},
         {"clientId", ""},
         {"username", ""},
         {"password", ""},
         {"cleanSession", true},
         {"keepAliveSecs", 30},
         {"qos", 0},
         {"retain", false},
         {"payloadFormat", "Json"}},
        {{"TcpClient", kTcpClient502},
         {"WebSocket", kWebSocket},
         {"TcpServer", kTcpServer502},
         {"WsServer", kTcpServer502}}}},
      {"Firmata",
       {{{"samplingInterval", 0}, {"useSetDigitalPin", false}},
        {{"Serial", kSerial}, {"TcpClient", kTcpClient502}, {"TcpServer", kTcpServer502}}}},
      {"ReDedide",
       {json::object(),
        {{"TcpClient", kTcpClient502},
         {"TcpServer", kTcpServer502},
         {"Serial", kSerial},
         {"WebSocket", kWebSocket},
         {"WsServer", kTcpServer502}}}},
      {"TESSEL", {json::object(), {{"TcpClient", client(808)}}}},
      {"History", {json::object(), {{"TcpClient", kTcpClient502}}}},
  };
  return table;
}

// Builds on CommandFixture, whose ctx, scratch(), ok() and error() the test uses; the constructor
// adds the registry and the store.
class NewConnectionTest : public testing::CommandFixture {
 protected:
  NewConnectionTest() {
    // Must come first, as the store is opened with ctx.registry below.
    ctx.registry = load_modules(register_linked_modules).registry;
    auto secrets = std::make_shared<SecretBox>(scratch() / "secret.key");
    auto store = ConnectionStore::open(scratch() / "connections", ctx.registry, secrets);
    // A throw, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor. Without it the next line would dereference a result that holds no store.
    if (!store) throw std::runtime_error("connection store did not open");
    // Moves the opened store out of the result and into shared ownership, so store must not be
    // used after this line.
    ctx.connections = std::shared_ptr<ConnectionStore>(std::move(*store));
  }
};

// Every driver over each transport it offers (its default transport when it
// lists none): the settings and the transport settings equal the table, and
// the stored copy equals the answer.
TEST_F(NewConnectionTest, EveryDriverAndTransportStartsAtItsDefaults) {
  const auto& table = expected_defaults();
  // With an empty registry the loop would run zero times and the test would pass without checking
  // anything.
  ASSERT_FALSE(ctx.registry->ios().empty());
  for (const auto& driver : ctx.registry->ios()) {
    const std::string name(driver->name());
    auto row = table.find(name);
    // Ends the whole test, so drivers after the one without a row are not checked in that run. The
    // EXPECT lines below let the loop go on.
    ASSERT_NE(row, table.end()) << "no expected defaults for driver " << name;
    std::vector<core::ECommType> types = driver->supported_comm_types();
    // Without this fallback a driver with an empty list would skip the inner loop and go untested.
    if (types.empty()) types.push_back(driver->default_comm_type());
    for (core::ECommType type : types) {
      const std::string transport(core::comm_type_name(type));
      // Only the name, driver and transport are given, so whatever else the answer holds has to
      // come from defaults. The name joins both parts, as in "Modbus TcpClient", which keeps the
      // connections apart.
      const json input = {{"input", {{"name", name + " " + transport}, {"ioName", name}, {"commType", transport}}}};
      // A driver may offer a transport this host has not registered. Siemens S7 lists RawEther in
      // the table, and where that has no factory the command must answer "unknown transport:
      // RawEther"; there is then no connection to compare, so the pair ends here.
      if (ctx.registry->comm_factory(type) == nullptr) {
        EXPECT_EQ(error("create_connection", input), "unknown transport: " + transport) << name;
        continue;
      }
      const json created = ok("create_connection", input);
      // Whole objects are compared, so an extra key fails as well as a missing or different one.
      EXPECT_EQ(created["settings"], row->second.settings) << name << " over " << transport;
      auto port = row->second.connection.find(transport);
      ASSERT_NE(port, row->second.connection.end()) << "no expected transport settings for " << name << " over "
                                                    << transport;
      EXPECT_EQ(created["connection"], port->second) << name << " over " << transport;
      // Reads back by the id just assigned and compares the full answer, so a field changed or
      // lost between creating and reading shows up here.
      EXPECT_EQ(ok("get_connection", {{"id", created["id"]}}), created) << name << " over " << transport;
    }
  }
}

}  // namespace
}  // namespace korvidane::host
