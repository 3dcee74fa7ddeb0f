#include "io/opc-ua/client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "comm/tcp/comm_tcp.hpp"
#include "comm/ws/ws_client.hpp"
#include "core/deadline.hpp"
#include "io/opc-ua/secure_channel.hpp"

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

}  // namespace

bool is_policy_none(std::string_view text) {
  if (text == kPolicyNoneUri) return true;
  if (text.size() != 4) return false;
  std::string l(text);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l == "none";
}

std::string opc_endpoint_url(const core::SessionConfig& config) {
  std::string url = core::json_setting_str(config.settings, kEndpointUrl.key).value_or(kEndpointUrl.default_value);
  if (!url.empty()) return url;
  if (config.comm_type == core::ECommType::WebSocket || config.comm_type == core::ECommType::WsServer) {
    std::string endpoint = core::json_setting_str(config.connection, "endpoint").value_or("");
    std::string_view rest = endpoint;
    if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
    std::string_view host = rest.substr(0, rest.find('/'));
    if (host.empty()) return fmt::format("opc.tcp://127.0.0.1:{}", kOpcUaPort);
    return fmt::format("opc.tcp://{}", host);
  }
  return fmt::format("opc.tcp://{}:{}", core::json_setting_str(config.connection, "hostname").value_or("127.0.0.1"),
                     static_cast<std::uint16_t>(setting_u64(config.connection, "port", kOpcUaPort)));
}

ConnectSettings read_connect_settings(const core::SessionConfig& config) {
  ConnectSettings s;
  s.endpoint_url = opc_endpoint_url(config);
  auto text = [&](const core::Setting<const char*>& setting) {
    return core::json_setting_str(config.settings, setting.key).value_or(setting.default_value);
  };
  s.identity.user = text(kUser);
  s.identity.password = text(kPassword);
  s.security_policy = text(kSecurityPolicy);
  s.security_mode = text(kSecurityMode);
  s.hostname = core::json_setting_str(config.connection, "hostname").value_or("127.0.0.1");
  s.port = static_cast<std::uint16_t>(setting_u64(config.connection, "port", kOpcUaPort));
  s.subscribe = core::json_setting_bool(config.settings, kSubscribe.key).value_or(kSubscribe.default_value);
  s.comm_type = config.comm_type;
  s.connection = config.connection.is_object() ? config.connection : core::JsonValue::object();
  s.publishing_interval_ms = static_cast<double>(std::max<std::uint64_t>(
      setting_u64(config.settings, kPublishingIntervalMs.key, kPublishingIntervalMs.default_value),
      static_cast<std::uint64_t>(kPublishingIntervalMs.min)));
  return s;
}

namespace {

std::shared_ptr<ClientTrust> process_trust() {
  static auto trust = std::make_shared<ClientTrust>();
  return trust;
}

asio::awaitable<Result<core::CommPtr>> open_discovery_link(const ConnectSettings& settings) {
  std::expected<core::CommConnectorPtr, core::CommError> connector = std::unexpected(core::CommError::other(""));
  if (settings.comm_type == core::ECommType::WebSocket) {
    connector = comm::ws::CommWsClientFactory().create_connector(settings.connection, core::MessageLog());
  } else {
    core::JsonValue tcp = settings.connection;
    tcp["hostname"] = settings.hostname;
    tcp["port"] = settings.port;
    connector = comm::tcp::CommTcpClientFactory().create_connector(tcp, core::MessageLog());
  }
  if (!connector) co_return std::unexpected(OpcUaError::other("discovery connector: " + connector.error().display()));
  auto link = co_await (*connector)->open();
  if (!link) co_return std::unexpected(OpcUaError::other("discovery connect: " + link.error().display()));
  co_return std::move(*link);
}

}  // namespace

asio::awaitable<Result<core::Bytes>> discover_server_certificate(const ConnectSettings& settings,
                                                           const SecuritySelection& security) {
  auto link = co_await open_discovery_link(settings);
  if (!link) co_return std::unexpected(link.error());
  auto channel = co_await UaChannel::connect(settings.endpoint_url, std::move(*link));
  if (!channel) co_return std::unexpected(channel.error());
  auto opened = co_await (*channel)->open_secure_channel_none();
  if (!opened) co_return std::unexpected(opened.error());
  auto endpoints = co_await get_endpoints(**channel);
  co_await (*channel)->close_secure_channel();
  if (!endpoints) co_return std::unexpected(endpoints.error());
  std::string uri = policy_uri(security.policy);
  std::uint32_t mode = mode_number(security.mode);
  for (const auto& e : *endpoints) {
    if (e.security_policy_uri != uri || e.security_mode != mode) continue;
    if (!e.server_certificate || e.server_certificate->empty())
      co_return std::unexpected(OpcUaError::other("server returned no certificate"));
    co_return *e.server_certificate;
  }
  std::vector<std::string> offered;
  for (const auto& e : *endpoints)
    offered.push_back(fmt::format("{}|mode={}", e.security_policy_uri.value_or("?"), e.security_mode));
  co_return std::unexpected(OpcUaError::other(
      fmt::format("server has no {}|mode={} endpoint (available: {})", uri, mode, fmt::join(offered, ", "))));
}

asio::awaitable<Result<OpcUaClient>> connect_client(core::CommPtr comm, const ConnectSettings& settings,
                                                    std::string_view session_name) {
  std::string error;
  auto security = read_security(settings.security_policy, settings.security_mode, &error);
  if (!security) co_return std::unexpected(OpcUaError::other(error));
  std::unique_ptr<SecureChannel> secure;
  ChannelPolicy channel_policy;
  std::shared_ptr<ClientTrust> trust = settings.trust ? settings.trust : process_trust();
  if (security->secured()) {
    auto server_certificate = co_await discover_server_certificate(settings, *security);
    if (!server_certificate) co_return std::unexpected(server_certificate.error());
    auto leaf = leaf_certificate(*server_certificate);
    if (!leaf) co_return std::unexpected(leaf.error());
    if (auto pinned = trust->check_pin(settings.endpoint_url, *leaf); !pinned)
      co_return std::unexpected(pinned.error());
    auto identity = trust->identity();
    if (!identity) co_return std::unexpected(identity.error());
    auto built = SecureChannel::build(security->policy, security->mode, *identity, *server_certificate);
    if (!built) co_return std::unexpected(built.error());
    secure = std::move(*built);
    channel_policy.uri = policy_uri(security->policy);
    channel_policy.mode = mode_number(security->mode);
  }
  auto channel = co_await UaChannel::connect(settings.endpoint_url, std::move(comm));
  if (!channel) co_return std::unexpected(channel.error());
  if (secure) {
    (*channel)->set_security(std::move(secure));
    auto opened = co_await (*channel)->open_secure_channel_secured();
    if (!opened) co_return std::unexpected(opened.error());
  } else {
    auto opened = co_await (*channel)->open_secure_channel_none();
    if (!opened) co_return std::unexpected(opened.error());
  }
  auto session = co_await establish_session(**channel, settings.identity, session_name, channel_policy);
  if (!session) {
    co_await (*channel)->close_secure_channel();
    co_return std::unexpected(session.error());
  }
  // Both the OPN answer and the session signature proved the server's key.
  if (const SecureChannel* sec = (*channel)->security()) {
    if (auto pinned = trust->record_pin(settings.endpoint_url, sec->server_certificate()); !pinned) {
      co_await (*channel)->close_secure_channel();
      co_return std::unexpected(pinned.error());
    }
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
    co_await (goodbye() || core::deadline_wait(timer));
  }
  ch.close();
}

}  // namespace korvidane::io::opcua
