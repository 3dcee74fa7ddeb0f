/*
 * Fetches PLC and address records from the configuration services and turns the replies into plain
 * structs. The settings become an endpoint, a body function encodes the request, one_call sends it
 * over a connection of its own, and a reader walks the reply's elements by name. Elements with
 * unknown names are skipped, and fields that are absent stay empty in the record, so users of a
 * record must check them. Nothing is kept between calls.
 */
#include "loaders/tessel/queries.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "wcf/nettcp/service_client.hpp"

namespace korvidane::loaders::tessel {

namespace contracts = wcf::contracts;
namespace asio = boost::asio;

namespace {

// Returns a view into the argument, which must therefore outlive the result.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<contracts::Guid> guid_field(contracts::Events events) {
  auto t = contracts::element_text(events);
  if (!t) return std::nullopt;
  // The text is trimmed first, so line breaks or spaces around the id in the reply do not matter.
  return contracts::parse_guid(trim(*t));
}

}  // namespace

// Settings that are no object, a hostname that is missing or no string, and a blank one all give
// the same message. Surrounding spaces are cut off.
std::expected<std::string, std::string> settings_hostname(const core::JsonValue& settings) {
  static const std::string kNoHost = "connection has no hostname — set the MIREL server address first";
  if (!settings.is_object()) return std::unexpected(kNoHost);
  auto it = settings.find("hostname");
  if (it == settings.end() || !it->is_string()) return std::unexpected(kNoHost);
  std::string host(trim(it->get_ref<const std::string&>()));
  if (host.empty()) return std::unexpected(kNoHost);
  return host;
}

std::expected<LoaderEndpoint, std::string> loader_endpoint(const core::JsonValue& settings) {
  auto host = settings_hostname(settings);
  if (!host) return std::unexpected(host.error());
  LoaderEndpoint e{*host, 808, true};
  // A null port counts as not set. settings_hostname has already turned away settings that are no
  // object.
  if (auto it = settings.find("port"); it != settings.end() && !it->is_null()) {
    const bool whole = it->is_number_integer() || it->is_number_unsigned();
    // long double takes both the signed and the unsigned form, so the range is checked before
    // narrowing. A plain cast would turn 65536 into port 0 and -1 into 65535.
    const long double value = !whole                     ? 0.0L
                              : it->is_number_unsigned() ? static_cast<long double>(it->get<std::uint64_t>())
                                                         : static_cast<long double>(it->get<std::int64_t>());
    if (!whole || value < 1 || value > 65535)
      return std::unexpected(fmt::format("setting 'port' must be a whole number from 1 to 65535, not {}", it->dump()));
    e.port = static_cast<std::uint16_t>(value);
    // Port 808 counts as the default even when the settings name it explicitly.
    e.port_is_default = e.port == 808;
  }
  return e;
}

// Like loader_endpoint but without looking at "port", so even a malformed port is no error here.
std::expected<LoaderEndpoint, std::string> loader_settings(const core::JsonValue& settings) {
  auto host = settings_hostname(settings);
  if (!host) return std::unexpected(host.error());
  return LoaderEndpoint{*host, 808, true};
}

std::expected<std::int32_t, std::string> machine_plc_no(const core::VarMachineDto& machine) {
  auto it = machine.parameters.find("plcNo");
  if (it == machine.parameters.end()) return std::unexpected("machine has no plcNo");
  std::string_view s = it->second;
  // from_chars does not accept a leading plus sign, so "+12" is cut to "12" first.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits 32 bits: "12a", " 12" and an empty text are reported
  // as if the parameter were missing.
  if (s.empty() || r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::unexpected("machine has no plcNo");
  return v;
}

std::vector<PlcRecord> plc_records(contracts::Events reply) {
  std::vector<PlcRecord> out;
  const auto result = contracts::operation_result_children(contracts::body_children(reply), "GetPlc");
  for (const auto& g : contracts::group_child_elements(result)) {
    if (g.name != "BEPlc") continue;
    PlcRecord p;
    // Fields are matched by name, so their order in the reply does not matter; if one is repeated,
    // the later one counts.
    for (const auto& f : contracts::group_child_elements(g.events)) {
      const auto text = contracts::element_text(f.events);
      if (f.name == "Designation")
        p.designation = text;
      else if (f.name == "PLCNo")
        p.plc_no = contracts::parse_i32_field(text);
      else if (f.name == "PLCId")
        p.plc_id = guid_field(f.events);
      else if (f.name == "PLCType")
        p.plc_type = contracts::parse_i32_field(text);
      else if (f.name == "IPAddressA")
        p.ip_address_a = text;
      else if (f.name == "IPAddressB")
        p.ip_address_b = text;
      else if (f.name == "PollPeriod")
        p.poll_period = contracts::parse_i32_field(text);
      else if (f.name == "Active")
        p.active = contracts::parse_bool_field(text);
      else if (f.name == "System")
        p.system = text;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<PlcAddress> plc_addresses(contracts::Events reply) {
  std::vector<PlcAddress> out;
  using contracts::group_child_elements;
  const auto result = contracts::operation_result_children(contracts::body_children(reply), "GetPlcAddresses");
  // The reply nests one dictionary in another: KeyValueOf…, Value, Addresses, KeyValueOf…, Value,
  // and the innermost Value is one address entry. The pair elements are matched by prefix because
  // the serializer adds the key and value types to their names. The keys of both levels are
  // dropped, and the entries end up in one flat list in reply order.
  for (const auto& outer : group_child_elements(result)) {
    if (!outer.name.starts_with("KeyValueOf")) continue;
    for (const auto& value : group_child_elements(outer.events)) {
      if (value.name != "Value") continue;
      for (const auto& list : group_child_elements(value.events)) {
        if (list.name != "Addresses") continue;
        for (const auto& inner : group_child_elements(list.events)) {
          if (!inner.name.starts_with("KeyValueOf")) continue;
          for (const auto& entry : group_child_elements(inner.events)) {
            if (entry.name != "Value") continue;
            PlcAddress a;
            for (const auto& f : group_child_elements(entry.events)) {
              if (f.name == "EntityId")
                a.entity_id = guid_field(f.events);
              else if (f.name == "Pointcode")
                a.pointcode = contracts::element_text(f.events);
              else if (f.name == "IsAnalog")
                a.is_analog = contracts::parse_bool_field(contracts::element_text(f.events));
              else if (f.name == "PlcNo")
                a.plc_no = contracts::parse_i32_field(contracts::element_text(f.events));
              else if (f.name == "InputAddress")
                a.input_address = contracts::parse_address_spec(f.events);
              else if (f.name == "OutputAddress1")
                a.output_address1 = contracts::parse_address_spec(f.events);
              else if (f.name == "OutputAddress2")
                a.output_address2 = contracts::parse_address_spec(f.events);
              else if (f.name == "BlockAddress")
                a.block_address = contracts::parse_address_spec(f.events);
            }
            // Added even if no known field was found, which is why points_of checks the pointcode
            // again.
            out.push_back(std::move(a));
          }
        }
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> get_plc_body() {
  wcf::NbfxWriter w;
  w.write_short_element("GetPlc");
  w.write_short_xmlns(contracts::kPlcNs);
  w.write_end_element();
  return w.take();
}

// Builds GetPlcAddresses with a plcNos list holding one int. A namespace has to be written right
// after the start of its element, before any content.
std::vector<std::uint8_t> get_plc_addresses_body(std::int32_t plc_no) {
  wcf::NbfxWriter w;
  w.write_short_element("GetPlcAddresses");
  w.write_short_xmlns(contracts::kAddressesNs);
  w.write_short_element("plcNos");
  w.write_short_element("int");
  w.write_short_xmlns(contracts::kArraysNs);
  // Writes the number and closes "int" in one step, so the two end elements that follow belong to
  // plcNos and GetPlcAddresses.
  w.write_text_end(std::to_string(plc_no));
  w.write_end_element();
  w.write_end_element();
  return w.take();
}

namespace {

// Connects to one service, makes one call and closes; the reply's events, or
// the connect error as the client gives it, or "{operation}: {error}".
asio::awaitable<std::expected<wcf::Reply, std::string>> one_call(const LoaderEndpoint& e, std::string_view path,
                                                                 std::string_view action, std::string_view operation,
                                                                 std::vector<std::uint8_t> body) {
  auto client = co_await wcf::TesselClient::connect(e.host, e.port, std::string(path), e.port_is_default);
  if (!client) co_return std::unexpected(client.error());
  auto reply = co_await client->call(action, body);
  // Closes before looking at the reply, so a failed call does not leave the connection open.
  co_await client->close();
  if (!reply) co_return std::unexpected(fmt::format("{}: {}", operation, reply.error().display()));
  contracts::debug_dump_response(operation, reply->events);
  co_return std::move(*reply);
}

}  // namespace

asio::awaitable<std::expected<std::vector<PlcRecord>, std::string>> get_plc(LoaderEndpoint endpoint) {
  // one_call takes the endpoint by reference, which holds because `endpoint` lives in this
  // coroutine's frame until the await is over.
  auto reply = co_await one_call(endpoint, contracts::kPlcPath, contracts::kGetPlcAction, "GetPlc", get_plc_body());
  if (!reply) co_return std::unexpected(reply.error());
  co_return plc_records(reply->events);
}

asio::awaitable<std::expected<std::vector<PlcAddress>, std::string>> get_plc_addresses(LoaderEndpoint endpoint,
                                                                                       std::int32_t plc_no) {
  auto reply = co_await one_call(endpoint, contracts::kAddressesPath, contracts::kGetPlcAddressesAction,
                                 "GetPlcAddresses", get_plc_addresses_body(plc_no));
  if (!reply) co_return std::unexpected(reply.error());
  co_return plc_addresses(reply->events);
}

std::vector<std::string> points_of(const std::vector<PlcAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses)
    if (a.pointcode && !a.pointcode->empty()) out.push_back(*a.pointcode);
  // unique removes neighbouring duplicates alone, so the list has to be sorted first: P2, P1, P2
  // becomes P1, P2.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace korvidane::loaders::tessel
