#pragma once
// The OPC UA driver's settings: each key and default, declared once for the
// settings descriptor, the reader and a new connection's settings object.

#include <cstdint>

#include "core/setting.hpp"

namespace korvidane::io::opcua {

// OPC UA's registered TCP port for opc.tcp endpoints.
inline constexpr std::uint16_t kOpcUaPort = 4840;

inline constexpr core::Setting<const char*> kSecurityPolicy{"securityPolicy", "None"};
inline constexpr core::Setting<const char*> kSecurityMode{"securityMode", "SignAndEncrypt"};
inline constexpr core::Setting<bool> kSubscribe{"subscribe", false};
// The form offers 10–60000 ms; the reader raises a shorter interval to 10 ms
// and lets a longer one through, for a server that revises it anyway.
inline constexpr core::Setting<unsigned> kPublishingIntervalMs{"publishingIntervalMs", 500u, 10, 60000};
inline constexpr core::Setting<const char*> kUser{"user", ""};
inline constexpr core::Setting<const char*> kPassword{"password", ""};
// An endpoint URL that replaces the one made from the transport's host and port.
inline constexpr core::Setting<const char*> kEndpointUrl{"endpointUrl", ""};

}  // namespace korvidane::io::opcua
