#pragma once
// The Tessel service contracts: endpoint paths, namespaces and actions of the
// three services, the GetBlockData request body, and reply documents turned
// into records (matching by local name; every field optional).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wcf/nettcp/nbfx.hpp"

namespace korvidane::wcf::contracts {

inline constexpr std::string_view kBlockAlgoPath =
    "Harth.Tessel.Pnt.BL.SM.BlockAlgoManager.BlockAlgoSvc/Harth.Tessel.Pnt.CI.BL.BlockAlgoManager.M1.IBlockAlgoManager";
inline constexpr std::string_view kBlockAlgoNs = "Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1";
inline constexpr std::string_view kCommandsNs = "Harth.Tessel.Ios.CI.M1";
inline constexpr std::string_view kPlcPath =
    "Harth.Tessel.Modicon.DA.SD.Config.PlcSvc/Harth.Tessel.Modicon.CP.DA.Plc.M1.IPlc";
inline constexpr std::string_view kPlcNs = "Harth.Tessel.Modicon.CP.DA.Plc.M1.N1";
inline constexpr std::string_view kGetPlcAction = "Harth.Tessel.Modicon.CP.DA.Plc.M1.N1/IPlc/GetPlc";
inline constexpr std::string_view kAddressesPath =
    "Harth.Tessel.Modicon.DA.SD.Config.AddressesSvc/Harth.Tessel.Modicon.CP.DA.Addresses.M1.IAddresses";
inline constexpr std::string_view kAddressesNs = "Harth.Tessel.Modicon.CP.DA.Addresses.M1.N1";
inline constexpr std::string_view kGetPlcAddressesAction =
    "Harth.Tessel.Modicon.CP.DA.Addresses.M1.N1/IAddresses/GetPlcAddresses";
inline constexpr std::string_view kArraysNs = "http://schemas.microsoft.com/2003/10/Serialization/Arrays";

using Events = std::span<const XmlEvent>;

// A GUID as its 16 bytes in text order.
using Guid = std::array<std::uint8_t, 16>;
// 32 hex digits, 8-4-4-4-12, that form in braces, or after "urn:uuid:"; either case.
std::optional<Guid> parse_guid(std::string_view text);
// Lower-case 8-4-4-4-12.
std::string guid_text(const Guid& guid);

// A child element: its local name with the first letter upper-cased, and the
// events strictly inside it (a view into the parsed reply).
struct ElementGroup {
  std::string name;
  Events events;
};

std::optional<std::size_t> find_element_end(Events events, std::size_t start);
Events body_children(Events events);
Events operation_result_children(Events events, std::string_view operation);
std::vector<ElementGroup> group_child_elements(Events events);
std::string capitalize_first(std::string_view name);
std::optional<std::string> element_text(Events events);
std::optional<std::int32_t> parse_i32_field(const std::optional<std::string>& text);
std::optional<std::int64_t> parse_i64_field(const std::optional<std::string>& text);
std::optional<bool> parse_bool_field(const std::optional<std::string>& text);

struct AddressSpec {
  std::optional<std::string> address;
  std::optional<std::string> address_type;
  std::optional<std::int64_t> converted_register;
  std::optional<std::int64_t> converted_offset;
  std::optional<std::int32_t> converted_size;
  std::optional<std::int64_t> converted_bit_mask;
  std::optional<std::string> converted_type_id;
  std::optional<bool> is_symbolic;
};
AddressSpec parse_address_spec(Events events);

// 0 None, 1 Double, 2 Binary, 3 Text.
struct ContractValue {
  std::optional<std::int32_t> data_type;
  std::optional<double> double_value;
  std::optional<std::int32_t> binary_value;
  std::optional<std::string> text_value;
  std::optional<std::int32_t> write_rights;
};

struct BlockData {
  std::optional<Guid> entity_id;
  std::optional<Guid> block_id_of_point;
  std::optional<std::string> io_system;
  std::optional<std::string> last_updated;
  std::unordered_map<std::string, ContractValue> block_in_values;
};
BlockData parse_block_data(Events events);

// namespace "/" IBlockAlgoManager "/" operation (no doubled slash).
std::string soap_action(std::string_view ns, std::string_view operation);

// GetBlockData { listOfCommands { BlockAlgReadAllParams { entityId } … } }.
std::vector<std::uint8_t> get_block_data_body(const std::vector<Guid>& entities);
// The BlockAlgInValues records of a GetBlockData reply.
std::vector<BlockData> block_data_records(Events reply);

// The TESSEL_DEBUG lines for a reply, when the switch is set.
void debug_dump_response(std::string_view operation, Events reply);

}  // namespace korvidane::wcf::contracts
