// The Example driver loaded through the registrar and polled over a TCP link;
// it stays out of the modules the korvidane program links.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "io/example/session.hpp"
#include "plugin/modules.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

namespace korvidane::io::example {
// Defined in register.cpp; declared here so that the tests can hand its address to load_modules.
void register_module(host::ModuleRegistrar& r);
}

namespace korvidane {
namespace {

namespace asio = boost::asio;

// A device that answers each "READ <name>" line with the text `answers` holds
// for the name (the whole answer, its line end included), until the link closes.
asio::awaitable<void> serve_device(std::shared_ptr<core::Comm> link, std::map<std::string, std::string> answers) {
  // TCP keeps no message boundaries, so a request may arrive in pieces or several at once.
  // Incomplete text waits here for the next read.
  std::string pending;
  std::array<std::uint8_t, 256> chunk{};
  for (;;) {
    auto n = co_await link->read(chunk);
    if (!n || *n == 0) co_return;
    pending.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // The 5 is the length of "READ ". A line with another first word and a name without an entry
      // both end up with the ERR answer below.
      auto it = line.starts_with("READ ") ? answers.find(line.substr(5)) : answers.end();
      const std::string answer = it != answers.end() ? it->second : "ERR unknown request\n";
      auto sent = co_await link->write(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
      if (!sent) co_return;
    }
  }
}

core::SessionConfig config_of(std::vector<std::string> names) {
  core::SessionConfig config;
  config.comm_type = core::ECommType::TcpClient;
  for (auto& name : names) config.variables.push_back(core::Variable{.name = std::move(name)});
  return config;
}

// The default, no values and ok false, is also what a failed set-up returns, so it cannot pass for
// a successful poll.
struct Polled {
  std::vector<core::PollValue> values;
  bool ok = false;
};

// One poll of the Example driver found in `registry`, over a loopback TCP link
// to a device with `answers`.
Polled poll_once(const core::Registry& registry, std::map<std::string, std::string> answers,
                 std::vector<std::string> names) {
  asio::io_context io;
  // The coroutine reaches the locals through the lambda's captures, so the lambda must outlive it.
  // It does, as a named local that stays in scope while testing::run drives the io_context.
  auto op = [&]() -> asio::awaitable<Polled> {
    const core::IoFactory* factory = registry.io_factory("Example");
    EXPECT_NE(factory, nullptr) << "the registrar holds no driver named Example";
    // A plain co_return follows the EXPECT because the ASSERT macros use return, which a coroutine
    // does not allow.
    if (factory == nullptr) co_return Polled{};
    auto links = co_await testing::tcp_pair();
    if (!links.client || !links.server) co_return Polled{};
    // Named first: g++ 12 mishandles non-trivial temporaries inside co_await.
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<core::Comm> device_link = std::move(links.server);
    // The device runs beside the poll on the same executor. It owns its link and answers through
    // its parameters, so it does not depend on this coroutine's locals.
    asio::co_spawn(executor, serve_device(std::move(device_link), std::move(answers)), asio::detached);
    // build_session takes the config by reference and its coroutine starts only when awaited, so
    // the config needs a name that lives until then.
    const core::SessionConfig config = config_of(std::move(names));
    auto building = factory->build_session(std::move(links.client), config);
    auto session = co_await std::move(building);
    EXPECT_TRUE(session.has_value());
    if (!session) co_return Polled{};
    Polled out;
    out.values = co_await (*session)->poll();
    out.ok = (*session)->is_ok();
    co_return out;
  };
  try {
    return testing::run(io, op());
  } catch (const std::exception& e) {
    // An exception, such as one thrown out of the run, becomes a test failure that says what was
    // being waited for.
    ADD_FAILURE() << "waited for one poll of the Example session over TCP: " << e.what();
    return Polled{};
  }
}

// Two of the four names have no entry in the device's answers and get its ERR line. The poll must
// still return four values in the order asked, with the session up.
TEST(ExampleDriver, LoadedThroughTheRegistrarPollsItsDeviceOverTcp) {
  const host::Modules modules = host::load_modules(&io::example::register_module);
  const Polled polled = poll_once(*modules.registry, {{"temperature", "42\n"}, {"pressure", "-7\n"}},
                                  {"temperature", "pressure", "humidity", "garbled"});
  ASSERT_EQ(polled.values.size(), 4u);
  EXPECT_TRUE(polled.ok);
  EXPECT_TRUE(polled.values[0].ok);
  EXPECT_EQ(polled.values[0].name_text(), "temperature");
  EXPECT_EQ(polled.values[0].value, core::JsonValue(42));
  EXPECT_EQ(polled.values[1].value, core::JsonValue(-7));
  // The device's refusal and an answer that is no integer are bad values of a
  // link that stays up.
  EXPECT_FALSE(polled.values[2].ok);
  // The error is the device's own text, without the "ERR " prefix and the line end.
  EXPECT_EQ(polled.values[2].error, "unknown request");
  EXPECT_FALSE(polled.values[3].ok);
}

// Checks that the key and default declared in settings.hpp reach both the new connection's
// settings object and the list of settings fields.
TEST(ExampleDriver, ANewConnectionTakesTheDeclaredRequestWord) {
  const host::Modules modules = host::load_modules(&io::example::register_module);
  const core::IoFactory* factory = modules.registry->io_factory("Example");
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->new_connection_settings(), core::JsonValue({{"requestWord", "READ"}}));
  ASSERT_EQ(factory->settings_fields().size(), 1u);
  EXPECT_EQ(factory->settings_fields()[0].name, "requestWord");
}

// The answer is 74 digits and a line end, so the session holds 64 bytes without finding '\n' and
// gives up. The second name is then bad too, without having been requested.
TEST(ExampleDriver, AnAnswerAboveItsBoundEndsTheSession) {
  const host::Modules modules = host::load_modules(&io::example::register_module);
  std::string long_answer(io::example::kMaxLine + 10, '7');
  long_answer += '\n';
  const Polled polled = poll_once(*modules.registry, {{"temperature", long_answer}}, {"temperature", "pressure"});
  ASSERT_EQ(polled.values.size(), 2u);
  EXPECT_FALSE(polled.ok);
  EXPECT_FALSE(polled.values[0].ok);
  EXPECT_NE(polled.values[0].error.find("answer longer than 64 bytes"), std::string::npos) << polled.values[0].error;
  EXPECT_FALSE(polled.values[1].ok);
}

TEST(ExampleDriver, StaysOutOfTheProgramsLinkedModules) {
  const host::Modules linked = host::load_modules(host::register_linked_modules);
  // Finding Modbus shows that the registry was really filled; without it, the missing Example
  // driver would prove nothing.
  EXPECT_NE(linked.registry->io_factory("Modbus"), nullptr);
  EXPECT_EQ(linked.registry->io_factory("Example"), nullptr);
}

}  // namespace
}  // namespace korvidane
