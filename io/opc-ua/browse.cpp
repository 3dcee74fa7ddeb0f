/*
 * Lists the references of one OPC UA node over a connection opened just for this call. The
 * registry supplies the transport, the open link is handed to a new client, and the browse results
 * become a JSON array. A failure at any step ends the call with its text as the error, so later
 * steps can rely on the earlier results. Once the client is connected, both paths close it before
 * they return.
 */
#include "io/opc-ua/browse.hpp"

#include <fmt/format.h>

#include "io/opc-ua/client.hpp"
#include "io/opc-ua/node_text.hpp"
#include "io/opc-ua/services.hpp"
#include "io/opc-ua/status.hpp"

namespace korvidane::io::opcua {

namespace asio = boost::asio;

asio::awaitable<std::expected<core::OrderedJson, std::string>> opc_ua_browse(
    const core::Registry& registry, const core::JsonValue& connection, const core::JsonValue& settings,
    core::ECommType comm_type, std::optional<std::string> node_id, std::shared_ptr<ClientTrust> trust) {
  const core::CommFactory* factory = registry.comm_factory(comm_type);
  if (!factory) co_return std::unexpected(fmt::format("no transport factory for {}", core::comm_type_name(comm_type)));
  auto connector = factory->create_connector(connection, core::MessageLog());
  if (!connector) co_return std::unexpected(connector.error().display());
  auto link = co_await (*connector)->open();
  if (!link) co_return std::unexpected(link.error().display());

  core::SessionConfig config;
  config.settings = settings;
  config.connection = connection;
  config.comm_type = comm_type;
  auto connect_settings = read_connect_settings(config);
  connect_settings.trust = std::move(trust);
  auto client = co_await connect_client(std::move(*link), connect_settings, "Korvidane");
  if (!client) co_return std::unexpected(client.error().to_io_error().display());

  std::string text = node_id.value_or("");
  // A missing or blank id means i=85, the standard Objects folder.
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) text = "i=85";
  auto node = parse_node_id(text);
  if (!node) {
    co_await close_client(std::move(*client));
    co_return std::unexpected(fmt::format("invalid NodeId: {}", node.error()));
  }
  auto results = co_await browse_node(*client->channel, client->session.authentication_token, *node);
  // Closing comes before the check, so that a failed browse ends the session too.
  co_await close_client(std::move(*client));
  if (!results) co_return std::unexpected(results.error().to_io_error().display());

  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& set : *results) {
    // One bad status drops the entries gathered so far: the caller gets the full list or an error.
    if (!status_is_good(set.status))
      co_return std::unexpected(fmt::format("browse failed: {} (0x{:08X})", status_name(set.status), set.status));
    for (const auto& ref : set.references) {
      core::OrderedJson e = core::OrderedJson::object();
      e["nodeId"] = format_node_id(ref.node);
      e["displayName"] = ref.display_name;
      e["browseName"] = ref.browse_name;
      e["nodeClass"] = ref.node_class;
      // Node class 2 is Variable in the OPC UA standard.
      e["isVariable"] = ref.node_class == 2;
      out.push_back(std::move(e));
    }
  }
  co_return out;
}

}  // namespace korvidane::io::opcua
