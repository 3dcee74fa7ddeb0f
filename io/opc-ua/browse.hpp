#pragma once
// The browse command's work: its own link, channel and session to a server,
// one Browse of a node's forward hierarchical references, and the session
// closed again on every path.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/registry.hpp"
#include "io/opc-ua/client_certificate.hpp"

namespace korvidane::io::opcua {

/// A JSON array of {"nodeId","displayName","browseName","nodeClass","isVariable"},
/// or the error text. `node_id` missing or blank browses the Objects folder.
boost::asio::awaitable<std::expected<core::OrderedJson, std::string>> opc_ua_browse(
    const core::Registry& registry, const core::JsonValue& connection, const core::JsonValue& settings,
    core::ECommType comm_type, std::optional<std::string> node_id, std::shared_ptr<ClientTrust> trust = {});

}  // namespace korvidane::io::opcua
