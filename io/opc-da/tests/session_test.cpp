// The OPC DA session end to end against the scripted server in
// tests/peers/opcda (impacket's NTLM checks our messages and every request
// signature): start by CLSID and by ProgID, reads of every value kind, writes,
// the error texts of each phase, browse, pings, clean-up and a silent server.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "io/opc-da/session.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"

namespace korvidane::io::opcda {
namespace {

using nlohmann::json;
namespace t = korvidane::testing;

// Kept bare here; the first test wraps it in braces and blanks, so the session has to accept both
// forms.
const char* kClsid = "6A2C0F4E-5B1D-4E8A-9C3B-7D2E1F0A4B6C";

// Maps item ids to what the scripted server holds for them. A json object keeps its keys sorted,
// so all_items() walks them as Array.Real8, Bad.Code, Bad.Quality and so on, not in the order
// written here.
json default_items() {
  return {
      {"Random.Int4", {{"handle", 101}, {"vt", 3}, {"value", -42}}},
      {"Random.Real8", {{"handle", 102}, {"vt", 5}, {"value", 2.5}}},
      {"Random.String", {{"handle", 103}, {"vt", 8}, {"value", "h\u00e9llo"}}},
      {"Random.Bool", {{"handle", 104}, {"vt", 11}, {"value", true}}},
      {"Random.UInt2", {{"handle", 105}, {"vt", 18}, {"value", 65535}}},
      {"Random.Money", {{"handle", 106}, {"vt", 6}, {"value", 123456}}},
      {"Bad.Quality", {{"handle", 107}, {"vt", 3}, {"value", 1}, {"quality", 0x40}}},
      {"Bad.Code", {{"handle", 108}, {"vt", 3}, {"value", 1}, {"code", 0xC0040007u}}},
      // VT_ARRAY|VT_R8 with a body of 5 units, then a lone surrogate in a BSTR.
      {"Array.Real8",
       {{"handle", 109},
        {"vt", 0x2005},
        {"raw", "05000000000000000520000000000000052000000000000000000000000000000000000000000000"}}},
      {"Broken.String",
       {{"handle", 110},
        {"vt", 8},
        {"raw", "05000000000000000800000000000000080000000000020002000000040000000200000000d84100"}}},
      {"Random.Int2", {{"handle", 111}, {"vt", 2}, {"value", -7}}},
  };
}

// Owns one scripted server process. The scenario goes in as a command line argument and everything
// comes back as JSON lines on the process's output: first the port, then the events. The
// constructor must therefore take the port line before events() starts to read.
class SimServer {
 public:
  // A null scenario, as from json{}, is accepted: contains() is false on it and the assignment
  // through operator[] turns it into an object. A scenario with its own items replaces the default
  // ones completely.
  explicit SimServer(json scenario) {
    if (!scenario.contains("items")) scenario["items"] = default_items();
    proc_ = std::make_unique<t::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", t::source_path("tests/peers/opcda/sim_server.py"), scenario.dump()});
    // It names the port it bound (port 0) once it listens.
    auto line = proc_->read_line(std::chrono::seconds(60));
    if (line) port_ = json::parse(*line)["port"].get<std::uint16_t>();
    // A constructor cannot use the ASSERT macros, since they return a value-less result, so a
    // failed start is recorded here and port() stays 0. The first test checks for that before it
    // goes on.
    if (port_ == 0) ADD_FAILURE() << "the scripted OPC DA server did not start";
  }
  // HasFailure() covers the whole running test, so in a test that loops over cases, a failure in
  // an early case also prints the logs of the servers after it.
  ~SimServer() {
    // What the server saw explains a failure better than the client's text alone.
    if (::testing::Test::HasFailure())
      for (auto& e : events(std::chrono::milliseconds(100))) std::cerr << "[sim] " << e.dump() << "\n";
  }
  std::uint16_t port() const { return port_; }

  // The events logged so far (waits a little for the last ones).
  std::vector<json> events(std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    while (auto line = proc_->read_line(wait)) log_.push_back(json::parse(*line));
    return log_;
  }
  // Filters the complete log, not just the new lines, so repeated calls for the same kind return
  // the earlier events again. An absence check is only as strong as the wait given here.
  std::vector<json> events_of(const std::string& kind,
                              std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    std::vector<json> out;
    for (auto& e : events(wait))
      if (e.value("event", "") == kind) out.push_back(e);
    return out;
  }

 private:
  std::unique_ptr<t::PeerProcess> proc_;
  // Stays 0 until the server has named its port, which makes 0 the mark of a failed start.
  std::uint16_t port_ = 0;
  std::vector<json> log_;
};

// Without an item id the parameter is left out altogether rather than set to an empty text. The
// type name is Int32 even for string and boolean items, and the tests still expect those values in
// the item's own type.
core::Variable variable(std::string name, std::optional<std::string> item_id) {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = "Int32";
  if (item_id) v.parameters.emplace("OpcItemId", *item_id);
  return v;
}

core::SessionConfig config_for(const SimServer& sim, json settings, std::vector<core::Variable> vars) {
  core::SessionConfig c;
  c.connection = {{"hostname", "127.0.0.1"}, {"port", sim.port()}};
  json s = {{"username", "opc"}, {"password", "secret"}, {"domain", "KVSIM"}};
  // The caller's settings go in last and replace the defaults of the same key: a case that passes
  // password "wrong" overrides "secret" but keeps the user and domain.
  for (auto& [k, v] : settings.items()) s[k] = v;
  c.settings = s;
  c.variables = std::move(vars);
  c.comm_type = core::ECommType::TcpClient;
  return c;
}

std::vector<core::Variable> all_items() {
  std::vector<core::Variable> v;
  // The object needs a name of its own because items() only refers to it; calling items() on the
  // temporary in the loop header would leave the loop reading a destroyed object.
  const json items = default_items();
  for (auto& [id, item] : items.items()) v.push_back(variable("v:" + id, id));
  return v;
}

// Lets a test look values up without relying on their order. emplace keeps the first of two equal
// names, so a duplicate would show up as a smaller map.
std::map<std::string, core::PollValue> by_name(const std::vector<core::PollValue>& values) {
  std::map<std::string, core::PollValue> m;
  for (const auto& v : values) m.emplace(v.name_text(), v);
  return m;
}

std::string start_error(const core::SessionConfig& config) {
  return t::run([&]() -> boost::asio::awaitable<std::string> {
    auto s = co_await start_opc_da_session(config);
    // A start that succeeds against expectation yields a text too, so the comparison fails with
    // "started" instead of reading an error that does not exist.
    co_return s ? std::string("started") : s.error().display();
  });
}

TEST(OpcDaSession, ReadsEveryValueKindAndKeepsOneBadValueToItsItem) {
  SimServer sim(json{});
  ASSERT_NE(sim.port(), 0);
  korvidane::testing::peers::TempDir dir;
  korvidane::testing::peers::Capture capture("tcp port " + std::to_string(sim.port()), dir.path);
  auto config =
      config_for(sim, {{"clsid", std::string("  {") + kClsid + "}  "}, {"progId", "Ignored.ProgId"}}, all_items());
  // Placed second so that the gap lies between two real items. Client handles follow the
  // variable's position counted from 1, so the item after the gap must get 3 and not 2.
  config.variables.insert(config.variables.begin() + 1, variable("no id", std::nullopt));
  t::run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await start_opc_da_session(config);
    if (!started) ADD_FAILURE() << started.error().display();
    CO_ASSERT(started);
    auto& session = **started;
    auto values = by_name(co_await session.poll());
    // Items with bad quality, an error code or a broken body must not bring the session down; they
    // are reported in their own values.
    EXPECT_TRUE(session.is_ok());
    // "no id" stays, not polled, and the session names it with the reason.
    EXPECT_EQ(values.size(), default_items().size() + 1);
    EXPECT_EQ(values.at("no id").error, "not polled");
    EXPECT_EQ(session.left_out(), (std::vector<core::LeftOutVariable>{{"no id", "no OpcItemId parameter"}}));
    EXPECT_EQ(values.at("v:Random.Int4").value, -42);
    EXPECT_EQ(values.at("v:Random.Real8").value, 2.5);
    EXPECT_EQ(values.at("v:Random.String").value, "h\u00e9llo");
    EXPECT_EQ(values.at("v:Random.Bool").value, true);
    EXPECT_EQ(values.at("v:Random.UInt2").value, 65535);
    // A currency value is an integer scaled by 10,000, so the scripted 123456 reads as 12.3456.
    EXPECT_EQ(values.at("v:Random.Money").value, 12.3456);
    EXPECT_EQ(values.at("v:Random.Int2").value, -7);
    EXPECT_EQ(values.at("v:Bad.Quality").error, "bad quality 0x0040");
    EXPECT_EQ(values.at("v:Bad.Code").error, "hr=0xC0040007");
    // An array is not decoded but still counts as a good value, with a text naming its type in
    // place of the data. The decoder has to get past its body correctly, or the items that follow
    // would come out wrong.
    EXPECT_TRUE(values.at("v:Array.Real8").ok);
    EXPECT_EQ(values.at("v:Array.Real8").value, "<vt 0x2005>");
    EXPECT_EQ(values.at("v:Broken.String").error, "decode error: invalid utf-16: lone surrogate found");
    // The cycle counts as good although some of its items failed: the count is for the read call,
    // not for its values.
    EXPECT_EQ(session.poll_stats().read.good, 1u);
  });
  auto events = sim.events();
  EXPECT_TRUE(sim.events_of("clsid-from-progid").empty());  // the CLSID wins over the ProgID
  auto items = sim.events_of("add-items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["client_handles"][0], 1);
  EXPECT_EQ(items[0]["client_handles"][1], 3);  // position 2 has no item id and is skipped
  auto auth = sim.events_of("authenticate");
  ASSERT_FALSE(auth.empty());
  for (auto& a : auth) EXPECT_TRUE(a["ok"].get<bool>());
  EXPECT_TRUE(sim.events_of("bad-signature").empty());
  // The text after << is evaluated only when the check fails, so taking element 0 is fine: the
  // list is then known to have one.
  EXPECT_TRUE(sim.events_of("error").empty()) << sim.events_of("error")[0].dump();
  // tshark's DCE/RPC, NTLMSSP, activation and IRemUnknown dissectors read every PDU.
  KV_REQUIRE_CAPTURE(capture);
  auto decoded = capture.check("tcp.port==" + std::to_string(sim.port()) + ",dcerpc", "dcerpc");
  EXPECT_GT(decoded.packets, 20);
  EXPECT_EQ(decoded.problems, "");
}

TEST(OpcDaSession, ProgIdStartWritesAndCleanUp) {
  SimServer sim(json{{"items",
                      {{"A", {{"handle", 1}, {"vt", 17}, {"value", 0}}},
                       {"B", {{"handle", 2}, {"vt", 8}, {"value", ""}, {"write_code", 0x80070005u}}},
                       {"C", {{"handle", 3}, {"vt", 2}, {"value", 0}}},
                       {"D", {{"handle", 4}, {"vt", 11}, {"value", false}}},
                       {"E", {{"handle", 5}, {"vt", 6}, {"value", 0}}}}}});
  // The blanks round the ProgID must be gone when the server sees it, and the rate of -1 goes out
  // as the unsigned 32-bit pattern 0xFFFFFFFF. "Nope" is not among the scripted items, so
  // "missing" is refused while the session starts with the other five.
  auto config = config_for(sim, {{"progId", " Korvidane.OpcDaSimServer.DA "}, {"updateRateMs", -1}},
                           {variable("a", "A"), variable("b", "B"), variable("c", "C"), variable("d", "D"),
                            variable("e", "E"), variable("missing", "Nope")});
  t::run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await start_opc_da_session(config);
    if (!started) ADD_FAILURE() << started.error().display();
    CO_ASSERT(started);
    auto& s = **started;
    struct Case {
      std::vector<core::WriteItem> items;
      std::string error;  // empty: succeeds
    };
    // The first list converts to the item's type: true becomes 1 for an I2 and 7 becomes true for
    // a BOOL. 300 does not fit a UI1, which ends at 255, and 1.5 is no whole number. In the fourth
    // list the good value for "a" is held back too, because one unknown name refuses the whole
    // list. The fifth is sent and the server refuses "b".
    const Case cases[] = {
        {{{"a", 200}, {"c", true}, {"d", 7}, {"e", 5000000000LL}}, ""},
        {{{"a", 300}}, "OPC DA write: value 300 not convertible to VARTYPE 0x0011"},
        {{{"c", 1.5}}, "OPC DA write: value 1.5 not convertible to VARTYPE 0x0002"},
        {{{"a", 1}, {"missing", 1}}, "OPC DA write: unknown variable 'missing'"},
        {{{"a", 1}, {"b", {{"k", 1}}}}, "OPC DA write: b: 0x80070005"},
    };
    // The cases share one session in order, so each also shows that the refusals before it did no
    // harm.
    for (const auto& c : cases) {
      auto r = co_await s.write_pending(c.items);
      EXPECT_EQ(r ? std::string() : r.error().display(), c.error);
    }
    EXPECT_TRUE(s.is_ok());  // refused values and per-item codes keep the session
    // Five lists give one good and one bad write. The three refused before sending count as
    // neither, since no call was made for them.
    EXPECT_EQ(s.poll_stats().write.good, 1u);
    EXPECT_EQ(s.poll_stats().write.bad, 1u);
  });
  EXPECT_EQ(sim.events_of("clsid-from-progid").at(0)["prog_id"], "Korvidane.OpcDaSimServer.DA");
  EXPECT_EQ(sim.events_of("add-group").at(0)["rate"], 0xFFFFFFFFu);
  auto writes = sim.events_of("write");
  ASSERT_EQ(writes.size(), 2u);  // only the lists with every value convertible went out
  const auto& w = writes[0]["values"];
  // The leading 3 is the size in units of 8 bytes: 20 bytes of header and a 4-byte value make 24,
  // or 3 units.
  EXPECT_EQ(w[0]["body"], "0300000000000000110000000000000011000000c8000000");  // UI1 200
  EXPECT_EQ(w[1]["body"], "030000000000000002000000000000000200000001000000");  // I2 1 (true)
  // A true BOOL is the 16-bit value -1, hence ffff; the two zero bytes after it fill the 4-byte
  // slot.
  EXPECT_EQ(w[2]["body"], "03000000000000000b000000000000000b000000ffff0000");  // BOOL true
  EXPECT_EQ(w[3]["vt"], 20);  // a CY item gets an I8, not a truncated I4
  // BSTR of the compact JSON text {"k":1}: clSize (36 + 14 + 7) / 8, pointer, counts, units.
  EXPECT_EQ(writes[1]["values"][1]["body"].get<std::string>().substr(0, 100),
            "07000000000000000800000000000000080000000800020007000000"
            "0e00000007000000"
            "7b0022006b0022003a0031007d00");
  // The session released the group and every reference it was granted.
  auto removed = sim.events_of("remove-group", std::chrono::milliseconds(2000));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["group"], 0x77);
  auto releases = sim.events_of("release");
  ASSERT_FALSE(releases.empty());
  // Earlier release events may still list references; the last one must show none.
  EXPECT_TRUE(releases.back()["outstanding"].empty()) << releases.back().dump();
}

TEST(OpcDaSession, StartErrorsNameTheirPhase) {
  // One way for a start to fail: what the server is told to do, the settings laid over the
  // defaults, the variables, and the exact error text expected.
  struct Case {
    const char* name;
    json scenario;
    json settings;
    std::vector<core::Variable> vars;
    std::string error;
  };
  const std::vector<core::Variable> one{variable("x", "Random.Int4")};
  // The phase in the text tells a user how far the start came, so the texts are compared in full.
  // "bad clsid" also carries a valid ProgID: a CLSID that does not parse is an error and must not
  // fall back to it. A ProgID of blanks counts as not set.
  const std::vector<Case> cases = {
      {"nothing configured",
       {},
       {{"progId", "  "}},
       one,
       "OPC DA config: set either a CLSID or a ProgID in the connection settings"},
      {"bad clsid",
       {},
       {{"clsid", "not-a-guid"}, {"progId", "Korvidane.OpcDaSimServer.DA"}},
       one,
       "OPC DA clsid: decode error: invalid GUID: not-a-guid"},
      {"no item ids",
       {},
       {{"clsid", kClsid}},
       {variable("x", std::nullopt)},
       "OPC DA config: no variables have an OPC item id"},
      {"unknown ProgID", {}, {{"progId", "Other.Server"}}, one, "OPC DA CLSIDFromProgID: HRESULT 0x800401F3"},
      {"access denied",
       {{"activation_hr", 0x80070005u}},
       {{"clsid", kClsid}},
       one,
       "OPC DA activation: HRESULT 0x80070005 (E_ACCESSDENIED)"},
      {"no port", {{"no_port", true}}, {{"clsid", kClsid}}, one, "OPC DA activation: no ORPC port in bindings"},
      {"wrong password",
       {},
       {{"clsid", kClsid}, {"password", "wrong"}},
       one,
       "OPC DA activation: RPC fault 0x00000005"},
      {"QI refused", {{"qi_refuse", "opcserver"}}, {{"clsid", kClsid}}, one, "OPC DA QueryInterface: hr=0x80004002"},
      {"AddGroup refused",
       {{"add_group_hr", 0x80070005u}},
       {{"clsid", kClsid}},
       one,
       "OPC DA AddGroup: HRESULT 0x80070005 (E_ACCESSDENIED)"},
      {"alter refused",
       {{"reject_alter", "itemmgt"}},
       {{"clsid", kClsid}},
       one,
       "OPC DA alter IOPCItemMgt: alter_context rejected for 39C13A54-011E-11D0-9675-0020AFD8ADB3"},
      {"no item accepted",
       {},
       {{"clsid", kClsid}},
       {variable("x", "Nope")},
       "OPC DA AddItems: no items were accepted by the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case keeps its event log and its objects apart from the case before.
    SimServer sim(c.scenario);
    EXPECT_EQ(start_error(config_for(sim, c.settings, c.vars)), c.error);
    // The names are C strings, so they are wrapped in std::string to compare the text and not the
    // pointers.
    if (std::string(c.name) == "nothing configured" || std::string(c.name) == "no item ids") {
      EXPECT_TRUE(sim.events().empty());  // refused before any traffic
    }
    // AddItems comes after AddGroup, so this failed start already holds a group and references on
    // the server and must give them back.
    if (std::string(c.name) == "no item accepted") {
      EXPECT_EQ(sim.events_of("remove-group", std::chrono::milliseconds(1000)).size(), 1u);
      EXPECT_TRUE(sim.events_of("release").back()["outstanding"].empty());
    }
  }
}

TEST(OpcDaSession, ASilentServerFailsTheCycleInsteadOfHanging) {
  // The first read is answered and the second is not, so the failure hits a session that has
  // already worked.
  SimServer sim(json{{"silent", {{"syncio.3", 2}}}});
  auto config = config_for(sim, {{"clsid", kClsid}}, {variable("x", "Random.Int4")});
  t::run(
      [&]() -> boost::asio::awaitable<void> {
        auto started = co_await start_opc_da_session(config);
        CO_ASSERT(started);
        auto& s = **started;
        auto first = co_await s.poll();
        EXPECT_TRUE(first.at(0).ok);
        const auto before = std::chrono::steady_clock::now();
        auto second = co_await s.poll();
        // The error text names a limit of 10 s; the bound of 15 s leaves room for a slow machine
        // but still catches a second wait of the same length.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15));
        EXPECT_FALSE(second.at(0).ok);
        EXPECT_EQ(second.at(0).error, "io error: no answer within 10 s");
        // A missing answer ends the session, unlike the errors of single items, which leave
        // is_ok() true.
        EXPECT_FALSE(s.is_ok());
      },
      std::chrono::seconds(40));
}

TEST(OpcDaSession, ReadWithFewerStatesAndFragmentedReplies) {
  // The reply carries one state for two requested items and arrives in small pieces. The session
  // has to join the pieces and must not assume one state for each item it asked for.
  SimServer sim(json{{"read_states", 1}, {"reply_fragment", 32}});
  auto config = config_for(sim, {{"clsid", kClsid}}, {variable("x", "Random.Int4"), variable("y", "Random.String")});
  t::run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await start_opc_da_session(config);
    if (!started) ADD_FAILURE() << started.error().display();
    CO_ASSERT(started);
    auto values = co_await (*started)->poll();
    EXPECT_EQ(values.at(0).value, -42);
    // The item without a state gets an error of its own and still has its place in the result, so
    // the positions match the configuration.
    EXPECT_EQ(values.at(1).error, "missing in read response");
  });
  EXPECT_TRUE(sim.events_of("bad-signature").empty());
}

// The scripted server frees objects nobody pinged for 2.5 s, as a Windows
// server does after about six minutes: a session that pings keeps reading.
TEST(OpcDaSession, PingsKeepTheServerObjectsAlive) {
  struct Case {
    std::chrono::milliseconds ping_period;
    bool stays_up;
  };
  // A period of 800 ms leaves about three pings within the 2.5 s limit. With the regular period no
  // ping comes in time during this short run, which makes the second case the control: it shows
  // that the server really frees objects when none arrives.
  for (const auto& c : {Case{std::chrono::milliseconds(800), true}, Case{Pinger::kPeriod, false}}) {
    SCOPED_TRACE(c.stays_up ? "pinging" : "not pinging");
    SimServer sim(json{{"free_unpinged_after", 2.5}});
    auto config = config_for(sim, {{"clsid", kClsid}}, {variable("x", "Random.Int4")});
    t::run(
        [&]() -> boost::asio::awaitable<void> {
          auto started = co_await start_opc_da_session(config, c.ping_period);
          CO_ASSERT(started);
          auto& s = **started;
          bool all_ok = true;
          // Eight polls half a second apart take at least 4 s, well past the 2.5 s limit. The loop
          // ends early once the session is down, and all_ok keeps the failure that ended it.
          for (int i = 0; i < 8 && s.is_ok(); ++i) {
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(500));
            co_await wait.async_wait(boost::asio::use_awaitable);
            auto values = co_await s.poll();
            all_ok = all_ok && values.at(0).ok;
          }
          EXPECT_EQ(all_ok, c.stays_up);
        },
        std::chrono::seconds(40));
    if (c.stays_up) {
      // The first ping registers the objects as a set and the later ones just name that set, so
      // there must be exactly one complex ping however long the session runs.
      EXPECT_EQ(sim.events_of("complex-ping").size(), 1u);
      EXPECT_GE(sim.events_of("simple-ping").size(), 2u);
    } else {
      // Ties the failed poll to the freed objects, so that an unrelated error cannot pass for the
      // expected outcome.
      EXPECT_FALSE(sim.events_of("freed").empty());
    }
  }
}

TEST(OpcDaPinger, ComplexPingThenSimplePingsOfHeldObjects) {
  SimServer sim(json{});
  DcomSettings settings;
  settings.port = sim.port();
  settings.credentials = {"KVSIM", "opc", "secret"};
  t::run([&]() -> boost::asio::awaitable<void> {
    Pinger pinger(settings, {0x0000000100000001ULL, 0x0000000100000002ULL});
    // due() takes the time as an argument, so the test can ask about a full period ahead without
    // waiting for it.
    EXPECT_FALSE(pinger.due(std::chrono::steady_clock::now()));
    EXPECT_TRUE(pinger.due(std::chrono::steady_clock::now() + Pinger::kPeriod));
    CO_ASSERT(co_await pinger.ping());
    // The second call must take the short form, with the set id that the server gave in answer to
    // the first.
    CO_ASSERT(co_await pinger.ping());
    EXPECT_EQ(pinger.set_id(), 0xABCDEFu);
  });
  auto complex = sim.events_of("complex-ping");
  ASSERT_EQ(complex.size(), 1u);
  // Two plain numbers make a json array; an initializer list becomes an object only when its
  // elements are pairs that start with a string.
  EXPECT_EQ(complex[0]["oids"], json({0x0000000100000001ULL, 0x0000000100000002ULL}));
  auto simple = sim.events_of("simple-ping");
  ASSERT_EQ(simple.size(), 1u);
  EXPECT_EQ(simple[0]["set_id"], 0xABCDEF);
}

TEST(OpcDaBrowse, FlatListThroughTheEnumerator) {
  struct Case {
    const char* name;
    json batches;
    std::size_t expected;
  };
  // The expected count is the sum of the batches, as in 64 + 64 + 3 = 131. A short batch with
  // S_FALSE (1) is the usual end. The last case has S_OK with no items, where a loop that watched
  // the result code alone would keep asking.
  const Case cases[] = {
      {"one short batch with S_FALSE", json::array({{{"count", 10}, {"hr", 1}}}), 10},
      {"full batches then a short one",
       json::array({{{"count", 64}, {"hr", 0}}, {{"count", 64}, {"hr", 0}}, {{"count", 3}, {"hr", 1}}}), 131},
      {"an empty S_OK batch ends", json::array({{{"count", 64}, {"hr", 0}}, {{"count", 0}, {"hr", 0}}}), 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimServer sim(json{{"enum_batches", c.batches}});
    json connection = {{"hostname", "127.0.0.1"}, {"port", sim.port()}};
    json settings = {
        {"progId", "Korvidane.OpcDaSimServer.DA"}, {"username", "opc"}, {"password", "secret"}, {"domain", "KVSIM"}};
    t::run([&]() -> boost::asio::awaitable<void> {
      auto names = co_await opc_da_browse(connection, settings, "Random.*");
      if (!names) ADD_FAILURE() << names.error().display();
      CO_ASSERT(names);
      EXPECT_EQ(names->size(), c.expected);
      EXPECT_EQ(names->front(), "Item0");
    });
    // The filter goes to the server unchanged; the client does not apply it, as the names returned
    // here start with "Item" and are kept.
    EXPECT_EQ(sim.events_of("browse").at(0)["filter"], "Random.*");
    EXPECT_TRUE(sim.events_of("release").back()["outstanding"].empty());
  }
}

}  // namespace
}  // namespace korvidane::io::opcda
