// The loader commands over the Mirel loaders and a stand-in online loader: the
// list for a driver, argument and lookup errors, the comment cleared from the
// variables, and the two pickers' dialogs.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/loader.hpp"
#include "host/command_table.hpp"
#include "host/shell/shell.hpp"
#include "loaders/mirel-xml/loaders.hpp"
#include "loaders/mirel-xml/tests/export_fixture.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::loaders::mirel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// An online loader that hands back one commented variable.
class OnlineLoader final : public core::Loader {
 public:
  std::string_view id() const override { return "online"; }
  std::string_view group() const override { return "MIREL"; }
  std::string_view label() const override { return "Online"; }
  // An exact match, so this loader appears in the Modbus list and not in the one for Siemens S7.
  bool accepts(std::string_view io) const override { return io == "Modbus"; }
  bool needs_file() const override { return false; }
  // The refusal is passed on word for word; the Errors test expects this text as the command's
  // answer.
  std::expected<void, std::string> set_file(const std::string&) override {
    return std::unexpected(std::string("this loader does not accept a file"));
  }
  // Kept so that a test can compare what arrived with what the command was given.
  std::expected<void, std::string> set_settings(const core::JsonValue& s) override {
    settings = s;
    return {};
  }
  // The parameters are given as b, then a, so that the expected answer shows they are written in
  // key order.
  asio::awaitable<std::expected<std::vector<core::VarMachineDto>, std::string>> get_machines() override {
    co_return std::vector<core::VarMachineDto>{{"m", "h", {{"b", "2"}, {"a", "1"}}}};
  }
  asio::awaitable<std::expected<std::vector<std::string>, std::string>> get_points(core::VarMachineDto) override {
    co_return std::vector<std::string>{};
  }
  // Builds the result out of its arguments, which proves the command passes the machine and points
  // through. It needs at least one point and a machine parameter "a"; at() throws without them.
  asio::awaitable<std::expected<core::LoadVariablesResult, std::string>> get_variables(
      core::VarMachineDto m, std::vector<std::string> points) override {
    core::LoadVariablesResult r;
    // The comment is there to be cleared by the command, and Z stands before A to show the
    // sorting.
    r.variables.push_back({m.name + points.at(0), "Bool", 1, true, "a comment", {{"Z", "1"}, {"A", "2"}}});
    r.metadata = core::JsonValue{{"k", m.parameters.at("a")}};
    co_return r;
  }
  core::JsonValue settings;
};

// Stands in for the desktop shell: it records each dialog request and returns the answer the test
// has set, so no window opens.
class FakeShell final : public host::Shell {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
  asio::awaitable<std::optional<std::vector<std::string>>> ask_paths(host::DialogRequest r) override {
    asked.push_back(r);
    co_return answer;
  }
  asio::any_io_executor runtime() override { return io.get_executor(); }
  asio::io_context io;
  std::vector<host::DialogRequest> asked;
  // No value means the user cancelled the dialog, which is also the state before a test sets an
  // answer.
  std::optional<std::vector<std::string>> answer;
};

// Runs commands through the real command table against a fresh context for each test, so a file or
// setting given in one test is not seen by another.
class LoaderCommandsTest : public ::testing::Test {
 protected:
  LoaderCommandsTest() {
    online = std::make_shared<OnlineLoader>();
    // The order matters: list_loaders answers in this order, filtered by driver.
    ctx.loaders = std::make_shared<core::LoaderList>(std::vector<core::LoaderPtr>{
        std::make_shared<MirelXmlModbusLoader>(), std::make_shared<MirelXmlSiemensLoader>(), online});
    // The context only points to the shell. Members are destroyed in reverse order, so the shell,
    // declared earlier, outlives the context.
    ctx.shell = &shell;
  }

  // The answer's JSON, or the error text as a JSON string prefixed with "error: ".
  json call(std::string_view name, json args) {
    const auto* entry = table.find(name);
    host::CommandOutcome out;
    // An inline command answers at once; the other kind is a coroutine and needs an event loop.
    if (entry->mode == host::CommandMode::Inline) {
      out = entry->inline_body(ctx, args);
    } else {
      asio::io_context io;
      // Spawning only queues the coroutine. The loop has to run before get(), because this thread
      // is the only one that could finish the work and get() would otherwise wait forever. An
      // exception thrown in the command comes out of get().
      auto f = asio::co_spawn(io, entry->task_body(ctx, std::move(args)), asio::use_future);
      io.run();
      out = f.get();
    }
    if (!out) return "error: " + out.error();
    // The raw text is kept because parsing sorts object keys, which would hide the written order.
    // It is set only when the command succeeds.
    text = *out;
    return json::parse(*out);
  }

  // The answer's text as the front end gets it, keys in their written order.
  std::string answer(std::string_view name, json args) {
    call(name, std::move(args));
    return text;
  }

  host::CommandTable table = host::build_command_table();
  FakeShell shell;
  std::shared_ptr<OnlineLoader> online;
  host::HostContext ctx;
  std::string text;
};

// The driver name is compared exactly, so "modbus" gives an empty list and not an error. Text is
// compared for Modbus to fix the order of both the loaders and their keys.
TEST_F(LoaderCommandsTest, ListInOrderForTheDriverOnly) {
  EXPECT_EQ(answer("list_loaders", {{"ioSystem", "Modbus"}}),
            R"([{"id":"mirel-xml-modbus","group":"MIREL","name":"XML Modbus","needsFile":true},)"
            R"({"id":"online","group":"MIREL","name":"Online","needsFile":false}])");
  EXPECT_EQ(call("list_loaders", {{"ioSystem", "Siemens S7"}})[0]["id"], "mirel-xml-siemens");
  EXPECT_EQ(call("list_loaders", {{"ioSystem", "modbus"}}), json::array());
  EXPECT_EQ(call("list_loaders", json::object()),
            "error: invalid args `ioSystem` for command `list_loaders`: command list_loaders missing required key "
            "ioSystem");
}

TEST_F(LoaderCommandsTest, Errors) {
  // Has no parameters field. The machine is decoded before the loader is looked up, so reaching
  // "loader not found" with it shows that the field may be missing.
  json machine = {{"name", "m"}, {"hostname", "h"}};
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Covers failures at three stages: decoding the arguments, finding the loader, and the loader's
  // own refusal. The last "points" case names a loader that exists, so only the string in place of
  // a list can fail.
  const Case cases[] = {
      {"loader_set_file", {{"loaderId", "nope"}, {"path", "/x"}}, "loader not found: nope"},
      {"loader_set_file", {{"loaderId", "online"}, {"path", "/x"}}, "this loader does not accept a file"},
      {"loader_set_file",
       {{"loaderId", "mirel-xml-modbus"}, {"path", "/nonexistent/e.xml"}},
       "read /nonexistent/e.xml: No such file or directory"},
      {"loader_set_settings", {{"loaderId", "nope"}, {"settings", nullptr}}, "loader not found: nope"},
      {"loader_get_machines", {{"loaderId", "nope"}}, "loader not found: nope"},
      {"loader_get_machines", {{"loaderId", "mirel-xml-siemens"}}, "no file loaded"},
      {"loader_get_points", {{"loaderId", "nope"}, {"machine", machine}}, "loader not found: nope"},
      // The machine is read before the loader is looked up.
      {"loader_get_points",
       {{"loaderId", "nope"}, {"machine", {{"name", "m"}}}},
       "invalid args `machine` for command `loader_get_points`: missing field `hostname`"},
      {"loader_get_variables",
       {{"loaderId", "online"}, {"machine", machine}, {"points", "P1"}},
       "invalid args `points` for command `loader_get_variables`: invalid type: string \"P1\", expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), "error: " + c.error) << c.command << c.args;
  // Arguments are decoded in their listed order, loaderId first, so a call
  // without any names loaderId.
  for (std::string command :
       {"loader_set_file", "loader_set_settings", "loader_get_machines", "loader_get_points", "loader_get_variables"}) {
    EXPECT_EQ(call(command, json::object()), "error: invalid args `loaderId` for command `" + command +
                                                 "`: command " + command + " missing required key loaderId");
  }
}

TEST_F(LoaderCommandsTest, OnlineLoaderRoundAndCommentsCleared) {
  EXPECT_EQ(call("loader_set_settings", {{"loaderId", "online"}, {"settings", {{"port", 502}}}}), nullptr);
  EXPECT_EQ(online->settings, (core::JsonValue{{"port", 502}}));
  EXPECT_EQ(answer("loader_get_machines", {{"loaderId", "online"}}),
            R"([{"name":"m","hostname":"h","parameters":{"a":"1","b":"2"}}])");
  // The array form of a machine is read too.
  auto r = answer("loader_get_variables",
                  {{"loaderId", "online"}, {"machine", {"m", "h", {{"a", "x"}}}}, {"points", {"P"}}});
  // "mP" joins the machine name and the point, and "x" is the machine's parameter "a", so both
  // arguments reached the loader. The comment it set comes back empty.
  EXPECT_EQ(r, R"({"variables":[{"name":"mP","typeName":"Bool","sizeInBits":1,"write":true,"comment":"",)"
               R"("parameters":{"A":"2","Z":"1"}}],"metadata":{"k":"x"}})");
}

// The loader keeps the project between commands, so the file must be set first; without it the
// machines call answers "no file loaded".
TEST_F(LoaderCommandsTest, MirelSequence) {
  test::Scratch dir;
  auto path = dir.zip("e.zip", {{"m.xml", test::modicon_config()}, {"p.xml", test::pnt_config()}});
  EXPECT_EQ(call("loader_set_file", {{"loaderId", "mirel-xml-modbus"}, {"path", path}}), nullptr);
  auto machines = call("loader_get_machines", {{"loaderId", "mirel-xml-modbus"}});
  ASSERT_EQ(machines.size(), 2u);
  auto points = call("loader_get_points", {{"loaderId", "mirel-xml-modbus"}, {"machine", machines[0]}});
  // P2 is missing because its row names PLC2. The others come in row order.
  EXPECT_EQ(points, (json{"P1", "P7", "P8"}));
  auto r =
      call("loader_get_variables", {{"loaderId", "mirel-xml-modbus"}, {"machine", machines[0]}, {"points", {"P1"}}});
  // Three point variables, P1, P1_OUT1 and P1_OUT2, come before the parameters GAIN, ONLY_MB and
  // NOADDR, which puts GAIN at index 3.
  ASSERT_EQ(r["variables"].size(), 6u);
  EXPECT_EQ(r["variables"][3]["name"], "P1.GAIN");
  // The combiner gives GAIN the comment "Gain"; the command removes it.
  EXPECT_EQ(r["variables"][3]["comment"], "");
  EXPECT_EQ(r["metadata"], (json{{"commNetHostname", "10.0.0.5"}}));
}

// The import picker answers a single path as a string, the history picker a list. Cancelling gives
// null for the first and an empty list for the second, so callers must handle the two differently.
TEST_F(LoaderCommandsTest, Pickers) {
  shell.answer = std::vector<std::string>{"/tmp/export.zip"};
  EXPECT_EQ(call("pick_import_file", json::object()), "/tmp/export.zip");
  ASSERT_EQ(shell.asked.size(), 1u);
  EXPECT_EQ(shell.asked[0].title, "Select import file");
  EXPECT_FALSE(shell.asked[0].multiple);
  ASSERT_EQ(shell.asked[0].filters.size(), 1u);
  EXPECT_EQ(shell.asked[0].filters[0].name, "Import files");
  EXPECT_EQ(shell.asked[0].filters[0].extensions,
            (std::vector<std::string>{"xml", "zip", "HarthSln", "HarthStd", "tpy"}));

  shell.answer = std::vector<std::string>{"/a.log", "/b.txt"};
  EXPECT_EQ(call("history_pick_files", json::object()), (json{"/a.log", "/b.txt"}));
  // Requests pile up over the test, so the second dialog is at index 1.
  EXPECT_EQ(shell.asked[1].title, "Select log files");
  EXPECT_TRUE(shell.asked[1].multiple);
  EXPECT_EQ(shell.asked[1].filters[0].name, "Log files");
  EXPECT_EQ(shell.asked[1].filters[0].extensions, (std::vector<std::string>{"txt", "log", "xml"}));

  shell.answer = std::nullopt;
  EXPECT_EQ(call("pick_import_file", json::object()), nullptr);
  EXPECT_EQ(call("history_pick_files", json::object()), json::array());
}

}  // namespace
}  // namespace korvidane::loaders::mirel
