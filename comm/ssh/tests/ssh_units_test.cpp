// Settings, descriptor, data folder, text helpers, and opening failures that need
// no server.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "comm/ssh/comm_ssh.hpp"
#include "comm/ssh/ssh_text.hpp"
#include "tests/support/run.hpp"

namespace korvidane::comm::ssh {
namespace {

using korvidane::testing::drain;

// The defaults carry an empty username and password, yet create_connector must accept them as they
// stand: an empty username passes, while a missing one is an error in the next test.
TEST(SshSettings, DescriptorAndDefaults) {
  CommSshFactory f("/nonexistent");
  EXPECT_EQ(f.comm_type(), core::ECommType::Ssh);
  EXPECT_EQ(f.view_id(), "comm.ssh");
  EXPECT_FALSE(f.is_server());
  auto d = f.default_settings("Modbus");
  EXPECT_EQ(d, (core::JsonValue{{"hostname", "127.0.0.1"},
                                {"port", 22},
                                {"username", ""},
                                {"auth_type", "password"},
                                {"password", ""},
                                {"private_key", ""},
                                {"command", ""}}));
  EXPECT_TRUE(f.create_connector(d, core::MessageLog()).has_value());
}

TEST(SshSettings, ErrorsInReadingOrder) {
  const core::JsonValue base = {{"hostname", "h"}, {"username", "u"}};
  struct Case {
    const char* name;
    core::JsonValue patch;  // merged into base; null members are removed
    const char* error;      // nullptr: accepted
  };
  // Two rows break two settings at once to pin the order of the checks: a missing hostname is
  // reported before port 70000, and port 65536 before the missing username. A port that is text or
  // a fraction is accepted, whereas a whole number outside the range is an error. The auth type is
  // case-sensitive, so "Key" asks for no private key.
  const Case cases[] = {
      {"no hostname", {{"hostname", nullptr}, {"port", 70000}}, "'hostname' is required"},
      {"hostname not text", {{"hostname", 5}}, "'hostname' is required"},
      {"port too high", {{"port", 65536}, {"username", nullptr}}, "'port' out of range: 65536"},
      {"port negative", {{"port", -1}}, "'port' out of range: -1"},
      {"port text means default", {{"port", "2222"}}, nullptr},
      {"port fraction means default", {{"port", 22.5}}, nullptr},
      {"port 65535", {{"port", 65535}}, nullptr},
      {"no username", {{"username", nullptr}}, "'username' is required"},
      {"key without key", {{"auth_type", "key"}}, "'private_key' required for key auth"},
      {"key with empty key", {{"auth_type", "key"}, {"private_key", ""}}, "'private_key' required for key auth"},
      {"Key is password auth", {{"auth_type", "Key"}}, nullptr},
      {"key with key", {{"auth_type", "key"}, {"private_key", "-----BEGIN"}}, nullptr},
  };
  CommSshFactory f("/nonexistent");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one row's patch out of the next.
    core::JsonValue s = base;
    for (auto& [k, v] : c.patch.items()) {
      // Erasing makes the setting absent; assigning would store a JSON null, which is a different
      // input.
      if (v.is_null()) {
        s.erase(k);
      } else {
        s[k] = v;
      }
    }
    auto r = f.create_connector(s, core::MessageLog());
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      // Has to be fatal: error() may be read only when r holds no value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), core::CommError::Kind::InvalidSetting);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(SshOpen, RefusedPortIsAConnectionFailureAndLogsNothing) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the system pick a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // getsockname needs the buffer size on entry and then writes the chosen port into addr in
  // network byte order, hence the ntohs in the settings below.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);

  core::MessageLog log;
  CommSshFactory f("/nonexistent");
  auto connector = f.create_connector(
      core::JsonValue{{"hostname", "127.0.0.1"}, {"port", ntohs(addr.sin_port)}, {"username", "u"}}, log);
  ASSERT_TRUE(connector.has_value());
  boost::asio::io_context ctx;
  auto r = drain(ctx, (*connector)->open());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::CommError::Kind::ConnectionFailed);
  EXPECT_EQ(r.error().text(), "Connection refused");
  EXPECT_EQ(log.size(), 0u);
}

TEST(SshDataDir, EnvironmentOrder) {
  // Sets or removes all three variables on each call, so no case inherits a value from the one
  // before. A null pointer removes the variable, while "" leaves it present but empty.
  auto with_env = [](const char* data, const char* xdg, const char* home) {
    auto set = [](const char* name, const char* value) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("KORVIDANE_DATA_DIR", data);
    set("XDG_DATA_HOME", xdg);
    set("HOME", home);
    return default_data_dir();
  };
  const char* saved_home = std::getenv("HOME");
  // Copied at once, because the setenv and unsetenv calls below may invalidate the pointer that
  // getenv returned.
  std::string home = saved_home ? saved_home : "";
  // An empty KORVIDANE_DATA_DIR counts as absent, a relative XDG_DATA_HOME is passed over in
  // favour of HOME, and with none of the three the result is empty.
  EXPECT_EQ(with_env("/d", "/x", "/h"), "/d");
  EXPECT_EQ(with_env("", "/x", "/h"), "/x/Korvidane");
  EXPECT_EQ(with_env(nullptr, "relative", "/h"), "/h/.local/share/Korvidane");
  EXPECT_EQ(with_env(nullptr, nullptr, nullptr), "");
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(known_hosts_path("/d"), "/d/known_hosts");
  // Without a data folder there is no path at all, rather than "/known_hosts" in the root folder.
  EXPECT_EQ(known_hosts_path(""), "");
}

TEST(SshText, RemoteBytesBecomeValidUtf8) {
  // In the broken rows each offending byte becomes its own U+FFFD (EF BF BD): the cut-off E2 82
  // gives two and the encoded surrogate ED A0 80 gives three. Complete sequences of two and four
  // bytes come back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"bad\xFFtail", "bad\xEF\xBF\xBDtail"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_valid_utf8(in), want);
}

}  // namespace
}  // namespace korvidane::comm::ssh
