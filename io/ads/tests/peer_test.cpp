// The ADS driver against a real ADS client: the test device of
// tests/peers/ads is first proven against npm ads-client (port registration,
// state, device info, notifications, the symbol table read whole, values read
// raw by their own groups), then our loader, session and writes run against
// the same device and must agree with it; tshark's ams dissector decodes our
// traffic.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/io_context.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "core/decoder.hpp"
#include "io/ads/factory.hpp"
#include "io/ads/loaders.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/run.hpp"

namespace korvidane::io::ads {
namespace {

namespace asio = boost::asio;
namespace test = korvidane::testing::peers;

// Given to both ads-client and our driver, so both address the same target.
const char* kNetId = "5.24.77.10.1.1";

// Returns as soon as the text shows up, and false at the deadline. The 20 ms wait on the child
// also paces the loop.
bool wait_for_output(test::Child& child, const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.output().find(text) != std::string::npos) return true;
    // Looks at the output once more after the child has ended, since the text may have arrived
    // between the first look and the exit.
    if (child.wait(std::chrono::milliseconds(20))) return child.output().find(text) != std::string::npos;
  }
  return false;
}

// Gives each test its own port and temporary directory. A test calls start_device first and keeps
// the returned child alive while clients run; the device's request log then serves as the record
// of what each connection sent.
class AdsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    node_modules_ = test::node_modules_with("ads-client");
    // An empty path means the package was not found, so the requirement is checked before a port
    // is picked.
    KV_REQUIRE_PEER(!node_modules_.empty(), test::npm_missing("ads-client"));
    KV_REQUIRE_PEER(test::have_program("node"), "node is not installed: run scripts/setup");
    port_ = test::free_tcp_port();
  }

  // The test device on port_, with `generated` extra DINT symbols.
  std::unique_ptr<test::Child> start_device(int generated) {
    // The request log named here is the file that requests() parses later.
    auto device = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/python3", test::source_path("tests/peers/ads/ads_device.py"), "--port",
                                 std::to_string(port_), "--generated", std::to_string(generated), "--comment-length",
                                 "40", "--log", dir_.path + "/requests.jsonl"},
        std::vector<std::string>{}, dir_.path + "/device.log");
    // Holds back the caller until the device has announced its port. This is an EXPECT because a
    // fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(wait_for_output(*device, "PORT ", std::chrono::seconds(10))) << device->output();
    return device;
  }

  // ads-client's view of the device: its symbols and raw values.
  nlohmann::json ads_client(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"node", test::source_path("tests/peers/ads/ads_client_read.js"),
                                  std::to_string(port_), kNetId, "851"};
    // Extra arguments go last, such as write, a symbol name and its raw hex bytes.
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The counter keeps the runs of one test apart, so a later run does not share a log with an
    // earlier one.
    const std::string log = dir_.path + "/ads-client-" + std::to_string(runs_++) + ".log";
    test::Child client(argv, {"KV_NODE_MODULES=" + node_modules_}, log);
    auto status = client.wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << client.output();
    std::istringstream lines(client.output());
    for (std::string line; std::getline(lines, line);) {
      // Takes the first line that opens with a brace and passes over other output, such as
      // messages printed before it.
      if (!line.empty() && line.front() == '{') return nlohmann::json::parse(line);
    }
    ADD_FAILURE() << "no JSON from ads-client: " << client.output();
    return nlohmann::json::object();
  }

  // Loader and session both take their settings from here, so they address the device alike. The
  // port argument lets a test aim at an AMS port of its choice.
  core::JsonValue settings(std::uint16_t ams_port = 0) const {
    core::JsonValue s = core::JsonValue::object();
    s["hostname"] = "127.0.0.1";
    s["port"] = port_;
    s["sourceAmsNetId"] = "10.1.1.1.1.1";
    s["targetAmsNetId"] = kNetId;
    s["twincatVersion"] = "TwinCAT 3";
    s["amsPortTarget"] = ams_port;
    return s;
  }

  // Reads the log afresh on each call, one JSON object per line, in the order the device wrote
  // them. A missing file yields an empty list.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Holds the logs of the device and the clients, the request log and the capture.
  test::TempDir dir_;
  std::string node_modules_;
  std::uint16_t port_ = 0;
  int runs_ = 0;
};

// Two digits make one byte, so "40e20100" becomes 40 E2 01 00. An odd last digit is dropped, and a
// pair that does not start with a hex digit makes stoi throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// What a variable of this type holds in these bytes, as our poll shows it.
core::JsonValue expected_value(const core::VariableDef& v, const std::string& hex) {
  const auto bytes = from_hex(hex);
  // A one-bit variable is the lowest bit of its first byte, whatever the other bits hold; it needs
  // no decoder.
  if (v.size_in_bits == 1) return !bytes.empty() && (bytes[0] & 1) != 0;
  const core::MemDecoder* d = core::decoder_by_id_cached(v.type_name);
  // A type without a decoder gives null, as do bytes that fail to decode, which leaves the verdict
  // to the caller's comparison.
  if (d == nullptr) return nullptr;
  auto decoded = d->decode(bytes);
  if (!decoded) return nullptr;
  return core::decoded_to_json(*decoded);
}

// The order matters: ads-client reads the device first as the reference, then our loader, poll and
// writes run, and ads-client reads again to confirm the writes. The request log and the capture
// are examined last, when the traffic is complete.
TEST_F(AdsPeer, AdsClientAndOurLoaderSessionAndWritesAgreeOnOneDevice) {
  // 1500 generated symbols make a table of more than 64 KiB: ads-client reads
  // it whole, our loader in pieces.
  auto device = start_device(1500);
  // Started before the first client connects, so the capture covers both clients.
  test::Capture capture("tcp port " + std::to_string(port_), dir_.path);

  const nlohmann::json theirs = ads_client();
  ASSERT_EQ(theirs.value("device", ""), "Plc30 App");
  ASSERT_GT(theirs["symbols"].size(), 1500u);

  asio::io_context io;
  AdsOnlineLoader loader;
  (void)loader.set_settings(settings());
  auto loaded = korvidane::testing::run(
      io, loader.get_variables(core::VarMachineDto{}, std::vector<std::string>{"Inputs", "Outputs", "Other"}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  std::vector<core::VariableDef> vars = loaded->variables;

  // The same elementary symbols at the same addresses; the string is left out.
  std::set<std::string> their_names;
  for (const auto& s : theirs["symbols"]) {
    if (s["type"] == "STRING(80)") continue;
    // ads-client may name a global with a leading dot where our loader has none: ".bLamp" is our
    // "bLamp".
    std::string name = s["name"];
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    their_names.insert(name);
    auto it = std::find_if(vars.begin(), vars.end(), [&](const core::VariableDef& v) { return v.name == name; });
    ASSERT_NE(it, vars.end()) << name;
    // Our parameters hold addresses as decimal text, so the numbers are converted before
    // comparing.
    EXPECT_EQ(it->parameters.at("AdsIndexGroup"), std::to_string(s["group"].get<std::uint32_t>())) << name;
    EXPECT_EQ(it->parameters.at("AdsIndexOffset"), std::to_string(s["offset"].get<std::uint32_t>())) << name;
  }
  // Each of their names was found among ours above, so equal counts mean that our loader has no
  // extra ones.
  EXPECT_EQ(their_names.size(), vars.size());

  // Two of them by symbol handle instead of their address.
  for (auto& v : vars) {
    // Without address parameters the session has to ask for a handle by name. These two account
    // for the two handles expected at the end.
    if (v.name == "MAIN.nCount" || v.name == "gCounter") v.parameters.clear();
  }
  core::SessionConfig config;
  for (const auto& v : vars) config.variables.push_back(core::Variable::from_def(v));
  config.settings = settings();
  core::JsonValue link = core::JsonValue::object();
  link["hostname"] = "127.0.0.1";
  link["port"] = port_;
  auto connector = comm::tcp::CommTcpClientFactory().create_connector(link, core::MessageLog());
  ASSERT_TRUE(connector.has_value());
  auto opened = korvidane::testing::run(io, (*connector)->open());
  ASSERT_TRUE(opened.has_value());
  SystemAdsFactory factory;
  auto built = korvidane::testing::run(io, factory.build_session(std::move(*opened), config));
  ASSERT_TRUE(built.has_value()) << built.error().display();
  // The session belongs to built, so this reference is good only until the reset below.
  core::ProtocolSession& session = **built;

  auto values = korvidane::testing::run(io, session.poll());
  ASSERT_EQ(values.size(), vars.size());
  for (std::size_t i = 0; i < vars.size(); ++i) {
    std::string key = vars[i].name;
    // The poll uses our names, so a global is looked up again with the dot put back.
    if (!theirs["values"].contains(key)) key = "." + key;
    ASSERT_TRUE(theirs["values"].contains(key)) << vars[i].name;
    EXPECT_TRUE(values[i].ok) << vars[i].name << ": " << values[i].error;
    EXPECT_EQ(values[i].value, expected_value(vars[i], theirs["values"][key])) << vars[i].name;
  }
  // The generated DINTs lie back to back: 1500 of them cost about 60 reads.
  EXPECT_LT(session.poll_blocks().size(), 80u);

  // Covers a write by handle, a single bit and a float.
  std::vector<core::WriteItem> writes{{"MAIN.nCount", 123456}, {"bLamp", true}, {"MAIN.rTemp", 3.5}};
  auto written = korvidane::testing::run(io, session.write_pending(writes));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  // Ending gives the handles back over the link, so it has to run before the session is destroyed.
  korvidane::testing::run(io, session.end());
  built->reset();

  const nlohmann::json after = ads_client();
  // 123456 is 0x0001E240, which lies in memory lowest byte first as 40 E2 01 00.
  EXPECT_EQ(after["values"]["MAIN.nCount"], "40e20100");
  EXPECT_EQ(from_hex(after["values"][".bLamp"])[0] & 1, 1);
  // 3.5 as a 32-bit float is 0x40600000, again lowest byte first.
  EXPECT_EQ(after["values"]["MAIN.rTemp"], "00006040");
  // ads-client's own raw write lands in the same memory.
  const nlohmann::json written_by_them = ads_client({"write", "MAIN.wStatus", "3412"});
  EXPECT_EQ(written_by_them["values"]["MAIN.wStatus"], "3412");

  // Our handles went back on the link that took them, before it closed.
  int our_conn = -1;
  std::set<std::uint32_t> taken, released;
  for (const auto& r : requests()) {
    // Finds our connection by its handle requests, command 9 being ReadWrite. The last match wins,
    // so this relies on no later client asking for handles.
    if (r.value("cmd", 0) == 9 && r.value("group", 0u) == kGroupHandleByName) our_conn = r["conn"];
  }
  ASSERT_NE(our_conn, -1);
  for (const auto& r : requests()) {
    if (r["conn"] != our_conn) continue;
    // The released handle is the written data, lowest byte first. Reading just the first two hex
    // digits is enough while handles stay below 256.
    if (r.value("cmd", 0) == 3 && r.value("group", 0u) == kGroupReleaseHandle)
      released.insert(std::stoul(r["data"].get<std::string>().substr(0, 2), nullptr, 16));
    // In a read by handle, command 2, the offset field carries the handle itself.
    if (r.value("cmd", 0) == 2 && r.value("group", 0u) == kGroupValueByHandle)
      taken.insert(r["offset"].get<std::uint32_t>());
  }
  EXPECT_EQ(taken.size(), 2u);
  // Equal sets show that each handle read through was released, and that no other was.
  EXPECT_EQ(released, taken);

  KV_REQUIRE_CAPTURE(capture);
  auto checked = capture.check("tcp.port==" + std::to_string(port_) + ",ams", "ams");
  EXPECT_GE(checked.packets, 100);
  EXPECT_EQ(checked.problems, "");
}

// The TCP connection works, but nothing serves AMS port 852 behind it. The error therefore comes
// from the AMS layer and not as an ADS result code, and the loader has to pass it on with its own
// prefix.
TEST_F(AdsPeer, AnUnreachableAmsPortIsTheRoutersAmsError) {
  auto device = start_device(0);
  asio::io_context io;
  AdsOnlineLoader loader;
  (void)loader.set_settings(settings(852));
  auto loaded =
      korvidane::testing::run(io, loader.get_variables(core::VarMachineDto{}, std::vector<std::string>{"Other"}));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(),
            "symbol upload failed: ADS error: AMS error code 6 (0x6): target port not found, ADS server is not "
            "started or not reachable");
}

}  // namespace
}  // namespace korvidane::io::ads
