#include "io/opc-ua/client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace korvidane::io::opcua {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::uint64_t setting_u64(const core::JsonValue& s, std::string_view key, std::uint64_t fallback) {
  if (!s.is_object()) return fallback;
  auto it = s.find(std::string(key));
  if (it == s.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  return v < 0 ? fallback : static_cast<std::uint64_t>(v);
}

std::string trim_unicode_ws(std::string_view s) {
  // ASCII white space and the common Unicode blanks (NBSP, ideographic space ...).
  auto is_ws_at = [&](std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return (len = 1), true;
    if (s.substr(i).starts_with("\xC2\xA0") || s.substr(i).starts_with("\xC2\x85")) return (len = 2), true;
    if (s.substr(i).starts_with("\xE3\x80\x80")) return (len = 3), true;
    if (s.substr(i).starts_with("\xE2\x80") && i + 2 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 2]);
      if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return (len = 3), true;
    }
    if (s.substr(i).starts_with("\xE2\x81\x9F") || s.substr(i).starts_with("\xE1\x9A\x80")) return (len = 3), true;
    return false;
  };
  std::size_t b = 0, len = 0;
  while (b < s.size() && is_ws_at(b, len)) b += len;
  std::size_t e = s.size();
  while (e > b) {
    bool found = false;
    for (std::size_t k = 1; k <= 3 && k <= e - b; ++k) {
      if (is_ws_at(e - k, len) && len == k) {
        e -= k;
        found = true;
        break;
      }
    }
    if (!found) break;
  }
  return std::string(s.substr(b, e - b));
}

// The secured policies' names; the secured connect plugs in where they are met.
bool is_secured_policy(std::string_view name) {
  constexpr std::string_view prefix = "http://opcfoundation.org/UA/SecurityPolicy#";
  for (std::string_view p : {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"})
    if (name == p || (name.starts_with(prefix) && name.substr(prefix.size()) == p)) return true;
  return name == "Aes128Sha256RsaOaep" || name == "Aes256Sha256RsaPss";
}

}  // namespace

bool is_policy_none(std::string_view text) {
  if (text == kPolicyNoneUri) return true;
  if (text.size() != 4) return false;
  std::string l(text);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l == "none";
}

std::string opc_endpoint_url(const core::SessionConfig& config) {
  std::string url = core::json_setting_str(config.settings, "endpointUrl").value_or("");
  if (!url.empty()) return url;
  if (config.comm_type == core::ECommType::WebSocket || config.comm_type == core::ECommType::WsServer) {
    std::string endpoint = core::json_setting_str(config.connection, "endpoint").value_or("");
    std::string_view rest = endpoint;
    if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
    std::string_view host = rest.substr(0, rest.find('/'));
    return fmt::format("opc.tcp://{}", host.empty() ? std::string_view("127.0.0.1:4840") : host);
  }
  return fmt::format("opc.tcp://{}:{}", core::json_setting_str(config.connection, "hostname").value_or("127.0.0.1"),
                     static_cast<std::uint16_t>(setting_u64(config.connection, "port", 4840)));
}

ConnectSettings read_connect_settings(const core::SessionConfig& config) {
  ConnectSettings s;
  s.endpoint_url = opc_endpoint_url(config);
  s.identity.user = core::json_setting_str(config.settings, "user").value_or("");
  s.identity.password = core::json_setting_str(config.settings, "password").value_or("");
  s.security_policy = core::json_setting_str(config.settings, "securityPolicy").value_or("None");
  s.security_mode = core::json_setting_str(config.settings, "securityMode").value_or("SignAndEncrypt");
  s.hostname = core::json_setting_str(config.connection, "hostname").value_or("127.0.0.1");
  s.port = static_cast<std::uint16_t>(setting_u64(config.connection, "port", 4840));
  s.subscribe = core::json_setting_bool(config.settings, "subscribe").value_or(false);
  s.publishing_interval_ms =
      static_cast<double>(std::max<std::uint64_t>(setting_u64(config.settings, "publishingIntervalMs", 500), 10));
  return s;
}

asio::awaitable<Result<OpcUaClient>> connect_client(core::CommPtr comm, const ConnectSettings& settings,
                                                    std::string_view session_name) {
  if (!is_policy_none(settings.security_policy)) {
    std::string name = trim_unicode_ws(settings.security_policy);
    if (name != "None" && name != kPolicyNoneUri) {
      if (!is_secured_policy(name))
        co_return std::unexpected(
            OpcUaError::other(fmt::format("unknown securityPolicy \"{}\"", settings.security_policy)));
      // The secured channel (discovery pass, client certificate, signed and
      // encrypted chunks) comes with the security layer, not in this build.
      co_return std::unexpected(OpcUaError::other(
          fmt::format("securityPolicy \"{}\" is not available in this build", settings.security_policy)));
    }
  }
  auto channel = co_await UaChannel::connect(settings.endpoint_url, std::move(comm));
  if (!channel) co_return std::unexpected(channel.error());
  auto opened = co_await (*channel)->open_secure_channel_none();
  if (!opened) co_return std::unexpected(opened.error());
  // No temporary with a destructor inside a co_await expression: g++ 12 destroys it twice.
  ChannelPolicy none_policy;
  auto session = co_await establish_session(**channel, settings.identity, session_name, none_policy);
  if (!session) {
    co_await (*channel)->close_secure_channel();
    co_return std::unexpected(session.error());
  }
  OpcUaClient client;
  client.channel = std::move(*channel);
  client.session = std::move(*session);
  co_return client;
}

asio::awaitable<void> close_client(OpcUaClient client) {
  if (!client.channel) co_return;
  auto& ch = *client.channel;
  if (ch.is_ok()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(3));
    auto goodbye = [&]() -> asio::awaitable<void> {
      co_await close_session(ch, client.session.authentication_token);
      co_await ch.close_secure_channel();
    };
    co_await (goodbye() || timer.async_wait(asio::use_awaitable));
  }
  ch.close();
}

}  // namespace korvidane::io::opcua
