#pragma once
// Creating and activating an OPC UA session on an open secure channel, with an
// anonymous or a user-name identity.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "io/opc-ua/channel.hpp"

namespace korvidane::io::opcua {

/// Anonymous when the user name is empty.
struct Identity {
  std::string user;
  std::string password;
  bool anonymous() const { return user.empty(); }
};

struct UserTokenPolicy {
  std::string policy_id;
  std::uint32_t token_type = 0;  // 0 anonymous, 1 user name
  std::optional<std::string> security_policy_uri;
};

struct EndpointDescription {
  std::vector<UserTokenPolicy> user_identity_tokens;
  std::string endpoint_url;
  std::optional<core::Bytes> server_certificate;
  std::optional<std::string> security_policy_uri;
  std::uint32_t security_mode = 0;  // 1 None, 2 Sign, 3 SignAndEncrypt
};

struct CreatedSession {
  /// The nonce sent with CreateSession; the server signs it.
  core::Bytes client_nonce;
  NodeId session_id;
  NodeId authentication_token;
  core::Bytes server_nonce;
  std::optional<core::Bytes> server_certificate;
  std::vector<EndpointDescription> endpoints;
};

struct Session {
  NodeId session_id;
  NodeId authentication_token;
};

/// The channel's security as the endpoints describe it: policy URI and mode number.
struct ChannelPolicy {
  std::string uri{kPolicyNoneUri};
  std::uint32_t mode = 1;
};

/// GetEndpoints on an open channel: the server's endpoint descriptions.
boost::asio::awaitable<Result<std::vector<EndpointDescription>>> get_endpoints(UaChannel& channel);

boost::asio::awaitable<Result<CreatedSession>> create_session(UaChannel& channel, std::string_view session_name);

/// The token policy for `identity` offered by the endpoint that matches the
/// channel's policy and mode; none when that endpoint offers none.
std::optional<UserTokenPolicy> pick_user_token_policy(const std::vector<EndpointDescription>& endpoints,
                                                      const Identity& identity, const ChannelPolicy& channel);

/// The identity token ExtensionObject. A password travels encrypted for the
/// server whenever the token policy names a secured policy.
Result<ExtensionObject> write_identity_token(const Identity& identity, const std::optional<UserTokenPolicy>& policy,
                                             const CreatedSession& created, const ChannelPolicy& channel,
                                             const SecureChannel* security = nullptr);

boost::asio::awaitable<Result<void>> activate_session(UaChannel& channel, const CreatedSession& created,
                                                      const Identity& identity,
                                                      const std::optional<UserTokenPolicy>& policy,
                                                      const ChannelPolicy& channel_policy);

/// create_session, pick_user_token_policy, activate_session.
boost::asio::awaitable<Result<Session>> establish_session(UaChannel& channel, const Identity& identity,
                                                          std::string_view session_name,
                                                          const ChannelPolicy& channel_policy = {});

/// CloseSession with deleteSubscriptions; the answer is read and not checked.
boost::asio::awaitable<void> close_session(UaChannel& channel, const NodeId& authentication_token);

/// RSA encryption of `plain` with the public key of a DER certificate, for the
/// secured policy named by `policy_uri`; gives (cipher text, algorithm URI).
Result<std::pair<core::Bytes, std::string>> encrypt_for_certificate(std::span<const std::uint8_t> certificate_der,
                                                              std::string_view policy_uri,
                                                              std::span<const std::uint8_t> plain);

}  // namespace korvidane::io::opcua
