/*
 * Lists a controller's variables for import, either from the running controller or from a TwinCAT
 * symbol file. The online loader opens a link of its own from the stored settings, uploads the
 * symbol table and closes the link again. The file loader reads the selected file and parses its
 * XML. Both paths produce AdsSymbol lists that symbols_to_variables turns into the result,
 * filtered or grouped by the caller's points. Settings and path sit behind a mutex and are copied
 * out before any slow work.
 */
#include "io/ads/loaders.hpp"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "core/regular_file.hpp"
#include "io/ads/factory.hpp"

namespace korvidane::io::ads {

namespace asio = boost::asio;

// The same three names for every machine; the argument is ignored.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> AdsLoaderBase::get_points(core::VarMachineDto) {
  co_return std::vector<std::string>{"Inputs", "Outputs", "Other"};
}

// ---- Online ----

std::expected<void, std::string> AdsOnlineLoader::set_file(const std::string&) {
  return std::unexpected(std::string("this loader does not accept a file"));
}

std::expected<void, std::string> AdsOnlineLoader::set_settings(const core::JsonValue& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  return {};
}

// Returns a copy, so get_variables works on one snapshot and holds no lock while it waits on the
// network.
core::JsonValue AdsOnlineLoader::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// Needs no connection. Without a hostname the entry is labelled "PLC" and its host stays empty.
asio::awaitable<std::expected<std::vector<core::VarMachineDto>, std::string>> AdsOnlineLoader::get_machines() {
  const std::string host = core::json_setting_str(settings(), "hostname").value_or("");
  co_return std::vector<core::VarMachineDto>{core::VarMachineDto{host.empty() ? "PLC" : host, host, {}}};
}

// Checks hostname and Net IDs before it opens anything, so bad settings fail without network
// traffic.
asio::awaitable<std::expected<core::LoadVariablesResult, std::string>> AdsOnlineLoader::get_variables(
    core::VarMachineDto, std::vector<std::string> points) {
  const core::JsonValue s = settings();
  const std::string host = core::json_setting_str(s, "hostname").value_or("");
  if (host.empty())
    co_return std::unexpected(
        std::string("ADS online loader: connection has no hostname — set it in the connection settings first"));
  const std::uint64_t port = setting_u64(s, "port", kAdsTcpPort);
  auto address =
      ams_address_from_settings(s, "invalid or missing source AmsNetId", "invalid or missing target AmsNetId");
  if (!address) co_return std::unexpected(address.error());

  // The connector gets only these two keys, not the rest of the ADS settings.
  core::JsonValue link = core::JsonValue::object();
  link["hostname"] = host;
  link["port"] = port;
  auto connector = comm::tcp::CommTcpClientFactory().create_connector(link, core::MessageLog());
  if (!connector) co_return std::unexpected(connector.error().display());
  auto opened = co_await (*connector)->open();
  if (!opened)
    co_return std::unexpected(fmt::format("connect to {}:{} failed: {}", host, port, opened.error().display()));

  AdsClient client(std::move(*opened), *address);
  auto table = co_await upload_symbol_table(client);
  // Closed before the result is looked at, so a failed upload does not leave the link open.
  client.close();
  if (!table) co_return std::unexpected(table.error());
  core::LoadVariablesResult result;
  result.variables = symbols_to_variables(parse_symbol_table(*table), points);
  co_return result;
}

// ---- Symbol file ----

namespace {

// A missing child yields an empty string, since pugixml answers a null node with empty text. The
// trimmed view points into the document, hence the copy on return.
std::string child_text(const pugi::xml_node& node, const char* name) {
  std::string_view t = node.child(name).text().get();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

// Takes the text by value because parsing in place overwrites it. The symbols own their strings
// and outlive both the text and the tree.
std::expected<std::vector<AdsSymbol>, std::string> parse_tpy(std::string xml) {
  pugi::xml_document doc;
  // pugixml reads no DTD and expands no entity but the five predefined ones. The
  // tree points into the text itself, which spares a copy of a large file.
  const pugi::xml_parse_result parsed =
      doc.load_buffer_inplace(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  // Tested before the general failure, which would also catch it. An empty file ends here.
  if (parsed.status == pugi::status_no_document_element) return std::unexpected(std::string("Cannot parse"));
  if (!parsed)
    return std::unexpected(fmt::format("Malformed XML. {} at offset {}", parsed.description(), parsed.offset));
  const pugi::xml_node root = doc.document_element();
  // The symbols may sit below PlcProjectInfo or directly below the root element.
  pugi::xml_node holder = root.child("PlcProjectInfo");
  if (!holder) holder = root;
  std::vector<AdsSymbol> out;
  const pugi::xml_node symbols = holder.child("Symbols");
  // Without a Symbols element the loop does not run, and the result is an empty list, not an
  // error.
  for (pugi::xml_node sym = symbols.child("Symbol"); sym; sym = sym.next_sibling("Symbol")) {
    AdsSymbol s;
    s.name = child_text(sym, "Name");
    // A symbol without a name is dropped.
    if (s.name.empty()) continue;
    s.type_name = child_text(sym, "Type");
    s.comment = child_text(sym, "Comment");
    // In these three fields, a missing, non-decimal or too large number becomes 0 and the symbol
    // is kept.
    s.group = parse_u32_decimal(child_text(sym, "IGroup")).value_or(0);
    s.offset = parse_u32_decimal(child_text(sym, "IOffset")).value_or(0);
    s.size = parse_u32_decimal(child_text(sym, "BitSize")).value_or(0);
    out.push_back(std::move(s));
  }
  return out;
}

// Only remembers the path. The file is opened in get_variables, so a wrong path is reported there.
std::expected<void, std::string> AdsTpyLoader::set_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  path_ = path;
  return {};
}

asio::awaitable<std::expected<std::vector<core::VarMachineDto>, std::string>> AdsTpyLoader::get_machines() {
  co_return std::vector<core::VarMachineDto>{core::VarMachineDto{"Machine", "", {}}};
}

// Reads the file anew on each call, so changes on disk show up without selecting it again.
asio::awaitable<std::expected<core::LoadVariablesResult, std::string>> AdsTpyLoader::get_variables(
    core::VarMachineDto, std::vector<std::string> points) {
  std::optional<std::string> path;
  {
    // The lock covers only the copy of the path, not the reading and parsing that follow.
    std::lock_guard lock(mutex_);
    path = path_;
  }
  if (!path) co_return std::unexpected(std::string("no TPY file selected"));
  auto bytes = core::read_regular_file(*path, kMaxTpyBytes);
  if (!bytes) {
    // The shift by 20 turns the byte limit into MiB for the message.
    if (bytes.error().kind == core::FileReadError::Kind::TooLarge)
      co_return std::unexpected(fmt::format("read {}: the TPY file is larger than {} MiB", *path, kMaxTpyBytes >> 20));
    co_return std::unexpected(fmt::format("read {}: {}", *path, bytes.error().text()));
  }
  // Moved, not copied: the parser works inside this same buffer.
  auto symbols = parse_tpy(std::move(*bytes));
  if (!symbols) co_return std::unexpected(symbols.error());
  core::LoadVariablesResult result;
  result.variables = symbols_to_variables(*symbols, points);
  co_return result;
}

}  // namespace korvidane::io::ads
