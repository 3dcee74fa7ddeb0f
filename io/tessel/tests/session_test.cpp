// The TESSEL session against a scripted Tessel server on loopback: settings
// and read list, the read cycle's request and value conversion, failures and
// the write refusal.
#include <gtest/gtest.h>

#include <cmath>

#include <boost/asio/steady_timer.hpp>

#include "io/tessel/factory.hpp"
#include "io/tessel/session.hpp"
#include "tests/support/run.hpp"
#include "wcf/contracts/contracts.hpp"
#include "wcf/nettcp/tests/script_peer.hpp"

namespace korvidane::io::tessel {
namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using wcf::NbfxWriter;
using wcf::XmlEvents;
using wcf::testing::Bytes;
using wcf::testing::Peer;
using wcf::testing::ScriptServer;

const std::string kA = "0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff";
const std::string kB = "00000000-0000-0000-0000-0000000000b2";

// Builds a variable for the read list. A key of nullopt leaves the parameter out altogether, which
// is how the missing TesselKey error is reached; bits of 1 asks for a boolean.
core::Variable var(std::string name, std::string entity, std::optional<std::string> key, std::uint32_t bits = 0) {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = "double";
  v.size_in_bits = bits;
  v.parameters["TesselEntityId"] = std::move(entity);
  if (key) v.parameters["TesselKey"] = std::move(*key);
  return v;
}

// One parameter of a block: DataType and the value elements given.
struct Param {
  std::string key;
  std::string type;
  // An unset value leaves its element out of the reply, which differs from an element with empty
  // text.
  std::optional<std::string> dbl, bin, text;
};

// Writes a GetBlockData reply with one BlockAlgInValues per block. write_text_end closes the
// element it fills, so the explicit end calls belong to the containers alone and must match them
// in number.
Bytes block_reply_body(const std::vector<std::pair<std::string, std::vector<Param>>>& blocks) {
  NbfxWriter w;
  w.write_short_element("GetBlockDataResponse");
  w.write_short_xmlns(wcf::contracts::kBlockAlgoNs);
  w.write_short_element("GetBlockDataResult");
  for (const auto& [entity, params] : blocks) {
    w.write_short_element("BlockAlgInValues");
    w.write_short_element("EntityId");
    w.write_text_end(entity);
    w.write_short_element("BlockInValues");
    for (const auto& p : params) {
      w.write_short_element("KeyValueOfstringContractValue");
      w.write_short_element("Key");
      w.write_text_end(p.key);
      w.write_short_element("Value");
      w.write_short_element("DataType");
      w.write_text_end(p.type);
      if (p.dbl) {
        w.write_short_element("DoubleValue");
        w.write_text_end(*p.dbl);
      }
      if (p.bin) {
        w.write_short_element("BinaryValue");
        w.write_text_end(*p.bin);
      }
      if (p.text) {
        w.write_short_element("TextValue");
        w.write_text_end(*p.text);
      }
      w.write_end_element();  // Value
      w.write_end_element();  // KeyValue
    }
    w.write_end_element();  // BlockInValues
    w.write_end_element();  // BlockAlgInValues
  }
  // Closes GetBlockDataResult, then GetBlockDataResponse.
  w.write_end_element();
  w.write_end_element();
  return w.take();
}

// The entity ids of a request, in the order sent. The text of an element is the event right after
// its start, so the loop stops one short of the end to keep i + 1 in range.
std::vector<std::string> entity_ids(const XmlEvents& request) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < request.size(); ++i)
    if (request[i].name == "entityId") out.push_back(request[i + 1].value);
  return out;
}

// Good values are shown as JSON, so an empty text appears as two quotes and cannot be mistaken for
// null or for an error.
std::string show(const core::PollValue& v) { return v.ok ? v.value.dump() : "error: " + v.error; }

// Runs a session on `vars` against `script`; `body` gets the built session.
template <class Body>
void with_session(std::vector<core::Variable> vars, std::function<awaitable<void>(Peer&)> script, Body body) {
  // Server and client share this io_context, so the script and the body take turns on it while run
  // drives the body.
  boost::asio::io_context io;
  ScriptServer server(io, [&](tcp::socket& s) -> awaitable<void> {
    Peer peer(s);
    // Without a completed preamble there is no link to run the script on.
    if (!co_await peer.preamble()) co_return;
    co_await script(peer);
  });
  core::SessionConfig config;
  config.variables = std::move(vars);
  // The blanks around the host are deliberate: the connection succeeds because block_algo_endpoint
  // trims them.
  config.connection = {{"hostname", " 127.0.0.1 "}, {"port", server.port()}};
  korvidane::testing::run(io, [&]() -> awaitable<void> {
    // The 2000 ms given here is the figure that the silent server case of FailedCycles expects in
    // its error text.
    auto s = co_await TesselSession::connect(config, {std::chrono::milliseconds(2000), std::chrono::milliseconds(100)});
    // Records the error text first, because the assertion after it would stop the body without
    // showing why connect failed.
    if (!s) ADD_FAILURE() << s.error().display();
    CO_ASSERT(s.has_value());
    co_await body(static_cast<TesselSession&>(**s));
  }());
}

// Runs two identical cycles over one sequence and compares the twelve results with want, which
// lists them in the order of vars. Then it checks that a write is refused without harming the
// session, and looks at the requests the server got.
TEST(TesselSession, ReadCycle) {
  const std::vector<std::string> want = {
      "flag0=false",
      "flag5=true",
      "count=-3",
      "label=\"\"",
      "inf=null",
      "nodouble=error: unsupported/empty TESSEL value",
      "none=error: unsupported/empty TESSEL value",
      "blank=error: not in GetBlockData response",
      "again=-3",
      "badguid=error: TesselEntityId '0b7e6a4c-1d2e' is not a GUID",
      "nokey=error: missing TesselKey",
      "other=error: not in GetBlockData response",
  };
  std::vector<core::WriteItem> writes;
  writes.push_back(core::WriteItem{"count", 1});
  std::vector<XmlEvents> requests;
  // The list mixes readable and unreadable variables. "again" names kA in braces and must share
  // its request entry, "other" has an id without dashes, "blank" has a key with a leading blank
  // that must not match "Off", and "badguid" and "nokey" never reach the request.
  const std::vector<core::Variable> vars = {
      var("flag0", kA, "Off", 1),
      var("flag5", kA, "On", 1),
      var("count", kA, "Count"),
      var("label", kB, "Label"),
      var("inf", kB, "Inf"),
      var("nodouble", kB, "NoDouble"),
      var("none", kB, "None"),
      var("blank", kA, " Off"),
      var("again", "{" + kA + "}", "Count"),
      var("badguid", "0b7e6a4c-1d2e", "X"),
      var("nokey", kA, std::nullopt),
      var("other", "00000000000000000000000000000099", "X"),
  };
  with_session(
      vars,
      [&](Peer& p) -> awaitable<void> {
        const auto offer = co_await p.create_sequence();
        // The second block's id carries a "urn:uuid:" prefix and must still be matched to kB. "On"
        // holds 5, which a one-bit variable shows as true, while "Count" stays the number -3.
        // "None" has both numbers filled in yet is unsupported, since the data type decides and
        // not the elements present. The entity of "other" is left out of the reply.
        const Bytes body = block_reply_body({
            {kA, {{"Off", "Binary", {}, "0", {}}, {"On", "Binary", {}, "5", {}}, {"Count", "Binary", {}, "-3", {}}}},
            {"urn:uuid:" + kB,
             {{"Label", "Text", {}, {}, {}},
              {"Inf", "Double", "INF", {}, {}},
              {"NoDouble", "Double", {}, {}, {}},
              {"None", "None", "1", "1", {}}}},
        });
        // n is the message number of the reply, which rises by one per cycle as the sequence
        // requires.
        for (std::uint64_t n = 1; n <= 2; ++n) {
          requests.push_back(co_await p.receive());
          co_await p.send(Peer::sequenced(offer, n, body));
          // The acknowledgement has to be taken off the stream here, or the next round would store
          // it as the second request.
          co_await p.receive();  // acknowledgement
        }
        // Waits on the open link so that the script does not end, and close the connection, while
        // the client is still checking.
        co_await p.receive();
      },
      [&](TesselSession& s) -> awaitable<void> {
        // The second cycle must give the same results, which shows that the session carries
        // nothing over from the first reply.
        for (int cycle = 0; cycle < 2; ++cycle) {
          const auto values = co_await s.poll();
          CO_ASSERT(values.size() == 12u);
          std::vector<std::string> got;
          for (const auto& v : values) got.push_back(v.name_text() + "=" + show(v));
          EXPECT_EQ(got, want);
          EXPECT_TRUE(s.is_ok());
        }
        // Two good reads, although several variables in them are errors: the count goes by calls
        // and not by variables.
        EXPECT_EQ(core::KpiGoodBadSnapshot::of(s.poll_stats().read).good, 2u);
        auto w = co_await s.write_pending(writes);
        CO_ASSERT(!w.has_value());
        EXPECT_EQ(w.error().display(), "TESSEL write not yet implemented (IBlockAlgoManager.WriteParameters pending)");
        // A refused write leaves connected_ as it was.
        EXPECT_TRUE(s.is_ok());
      });
  // Checked after with_session has returned, when the script has finished filling the list; the
  // two requests belong to the two cycles.
  ASSERT_EQ(requests.size(), 2u);
  // Entities in the order they first appear, each once.
  EXPECT_EQ(entity_ids(requests[0]), (std::vector<std::string>{kA, kB, "00000000-0000-0000-0000-000000000099"}));
  // Both requests use one sequence, so their numbers go from 1 to 2 instead of starting again.
  EXPECT_EQ(wcf::element_text_by_name(requests[0], "MessageNumber"), "1");
  EXPECT_EQ(wcf::element_text_by_name(requests[1], "MessageNumber"), "2");
  EXPECT_EQ(wcf::element_text_by_name(requests[0], "Action"),
            "Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1/IBlockAlgoManager/GetBlockData");
  EXPECT_TRUE(wcf::element_text_by_name(requests[0], "To")->ends_with(std::string(wcf::contracts::kBlockAlgoPath)));
}

// Lets the first call fail in four ways and checks the error shown, whether the session survives,
// and the count of bad reads. The only failure it survives is a service fault that does not
// concern the sequence.
TEST(TesselSession, FailedCycles) {
  struct Case {
    std::string what;
    std::function<awaitable<void>(Peer&, const std::string&)> answer;
    std::string error;
    bool still_ok;
  };
  const std::vector<Case> cases = {
      {"server closes", [](Peer&, const std::string&) -> awaitable<void> { co_return; },
       "IO Error: unexpected end of file", false},
      {"sequence fault",
       [](Peer& p, const std::string&) -> awaitable<void> {
         // UnknownSequence is a fault about the sequence itself, so poll ends the session although
         // the server did answer.
         co_await p.send(Peer::fault("s:Sender", "r:UnknownSequence", "gone"));
         // Keeps the link open after the fault, so the client meets the fault and not a closed
         // connection.
         co_await p.receive();
       },
       "Reliable Session Error: SOAP fault s:Sender/r:UnknownSequence: gone", false},
      {"service fault",
       [](Peer& p, const std::string&) -> awaitable<void> {
         // A fault of the service alone: the same kind of answer as above, but the sequence stays
         // usable and is_ok remains true.
         co_await p.send(Peer::fault("s:Receiver", "", "busy"));
         co_await p.receive();
       },
       "XML Error: SOAP fault s:Receiver: busy", true},
      {"silent server", [](Peer& p, const std::string&) -> awaitable<void> { co_await p.receive(); },
       "IO Error: no data from the server for 2000 ms", false},
  };
  for (const auto& c : cases) {
    // The second variable has an unreadable id and must show its own error in the four cases,
    // whatever happened to the call.
    with_session(
        {var("a", kA, "Count"), var("bad", "x", "y")},
        [&](Peer& p) -> awaitable<void> {
          const auto offer = co_await p.create_sequence();
          // Takes the request off the stream first, so that the failure falls in poll and not in
          // connect.
          co_await p.receive();
          co_await c.answer(p, offer);
        },
        [&](TesselSession& s) -> awaitable<void> {
          const auto values = co_await s.poll();
          CO_ASSERT(values.size() == 2u);
          EXPECT_EQ(show(values[0]), "error: " + c.error) << c.what;
          EXPECT_EQ(show(values[1]), "error: TesselEntityId 'x' is not a GUID") << c.what;
          EXPECT_EQ(s.is_ok(), c.still_ok) << c.what;
          // One failed call is one bad read, even with two variables in the list.
          EXPECT_EQ(core::KpiGoodBadSnapshot::of(s.poll_stats().read).bad, 1u);
        });
  }
}

// No server runs here. Should connect dial before checking, the first case would report a connect
// error instead of the config error it expects. That case has two variables that both fail to
// parse, one for its key and one for its id.
TEST(TesselSession, SettingsAreCheckedBeforeConnecting) {
  struct Case {
    core::JsonValue connection;
    std::vector<core::Variable> vars;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"hostname", "127.0.0.1"}, {"port", 1}},
       {var("a", kA, std::nullopt), var("b", "nope", "k")},
       "TESSEL config: no variables have an TesselEntityId + TesselKey"},
      {{{"hostname", "   "}}, {var("a", kA, "k")}, "TESSEL config: setting 'hostname' is empty"},
      {{{"hostname", 5}}, {var("a", kA, "k")}, "TESSEL config: setting 'hostname' must be a text"},
      {{{"port", 70000}},
       {var("a", kA, "k")},
       "TESSEL config: setting 'port' must be a whole number from 1 to 65535, not 70000"},
      {{{"port", "808"}},
       {var("a", kA, "k")},
       "TESSEL config: setting 'port' must be a whole number from 1 to 65535, not \"808\""},
      {{{"port", 0}},
       {var("a", kA, "k")},
       "TESSEL config: setting 'port' must be a whole number from 1 to 65535, not 0"},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    core::SessionConfig config;
    config.connection = c.connection;
    config.variables = c.vars;
    SystemTesselFactory factory;
    // Goes through the factory, so the test also covers the way the host builds a session.
    auto r = korvidane::testing::run(io, factory.build_session_direct(config));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
  }
}

// Checks the URI and port made from the settings. An explicit 808 is left out of the URI just like
// the default, 8080 is written out, and an IPv6 host is put in brackets so that its colons are not
// read as a port.
TEST(TesselSession, EndpointAndDescriptor) {
  const std::string path(wcf::contracts::kBlockAlgoPath);
  struct Case {
    core::JsonValue connection;
    std::string uri;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {core::JsonValue::object(), "net.tcp://127.0.0.1/" + path, 808},
      {{{"hostname", " plant "}, {"port", 808}}, "net.tcp://plant/" + path, 808},
      {{{"hostname", "plant"}, {"port", 8080}}, "net.tcp://plant:8080/" + path, 8080},
      {{{"hostname", "fe80::1"}, {"port", 9000}}, "net.tcp://[fe80::1]:9000/" + path, 9000},
  };
  for (const auto& c : cases) {
    auto e = block_algo_endpoint(c.connection);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->uri, c.uri);
    EXPECT_EQ(e->port, c.port);
  }
  SystemTesselFactory f;
  EXPECT_EQ(f.name(), "TESSEL");
  EXPECT_TRUE(f.manages_own_transport());
  ASSERT_EQ(f.variable_fields().size(), 3u);
  EXPECT_EQ(f.variable_fields()[0].name, "TesselEntityId");
}

// The prefix of the error names the step that failed: connect for a refused port, resolve for an
// unknown host.
TEST(TesselSession, ConnectSteps) {
  boost::asio::io_context io;
  // Nothing listens on a port just closed.
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = a.local_endpoint().port();
  // Binding to port 0 let the system choose a free port; closing the acceptor leaves it with no
  // listener, so the dial is refused.
  a.close();
  core::SessionConfig config;
  config.variables = {var("a", kA, "k")};
  config.connection = {{"hostname", "127.0.0.1"}, {"port", port}};
  auto r = korvidane::testing::run(io, TesselSession::connect(config));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "TESSEL connect: IO Error: Connection refused");
  // The .invalid domain is reserved and does not resolve, so the attempt ends before a connection
  // is tried.
  config.connection = {{"hostname", "no-such-host.invalid"}};
  r = korvidane::testing::run(io, TesselSession::connect(config));
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared, since the rest of the text comes from the resolver.
  EXPECT_TRUE(r.error().display().starts_with("TESSEL resolve: ")) << r.error().display();
}

}  // namespace
}  // namespace korvidane::io::tessel
