/*
 * Declares the data passed between the steps of an OPC DA session. A ProgID becomes a CLSID,
 * add_group yields the item interface and the group handle, and add_items yields the server
 * handles that reads and writes use; remove_group ends the group. Browsing is separate:
 * browse_item_ids returns an enumerator and enum_string_next draws batches of names from it. The
 * build and parse functions need no connection, so stubs can be made and decoded on their own.
 */
#pragma once
// The OPC DA calls the client makes, each one ORPC call on the object
// connection: the server list's CLSIDFromProgID, IOPCServer AddGroup and
// RemoveGroup, IOPCItemMgt AddItems, IOPCSyncIO Read and Write, and the flat
// browse through IOPCBrowseServerAddressSpace and IEnumString.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "io/opc-da/dcom.hpp"
#include "io/opc-da/oaut.hpp"

namespace korvidane::io::opcda {

namespace iid {
// A class id, unlike the interface ids below it.
inline const Guid CLSID_OPCServerList = Guid::of("13486D51-4821-11D2-A494-3CB306C10000");
inline const Guid IOPCServerList2 = Guid::of("9DD0B56C-AD9E-43EE-8305-487F3188BF7A");
inline const Guid IOPCServer = Guid::of("39C13A4D-011E-11D0-9675-0020AFD8ADB3");
inline const Guid IOPCItemMgt = Guid::of("39C13A54-011E-11D0-9675-0020AFD8ADB3");
inline const Guid IOPCSyncIO = Guid::of("39C13A52-011E-11D0-9675-0020AFD8ADB3");
inline const Guid IOPCBrowseServerAddressSpace = Guid::of("39C13A4F-011E-11D0-9675-0020AFD8ADB3");
inline const Guid IEnumString = Guid::of("00000101-0000-0000-C000-000000000046");
}  // namespace iid

boost::asio::awaitable<Result<Guid>> clsid_from_progid(RpcConnection& c, const Guid& list_ipid,
                                                       const std::string& prog_id);

struct AddGroupReply {
  // The handle remove_group takes; it is not the client handle sent with the request.
  std::uint32_t server_group = 0;
  // The rate the server granted, which may differ from the one asked for.
  std::uint32_t revised_rate = 0;
  ObjRef item_mgt;
};
boost::asio::awaitable<Result<AddGroupReply>> add_group(RpcConnection& c, const Guid& server_ipid,
                                                        std::uint32_t update_rate);
boost::asio::awaitable<Result<void>> remove_group(RpcConnection& c, const Guid& server_ipid,
                                                  std::uint32_t server_group);

struct ItemRequest {
  std::string item_id;
  std::uint32_t client_handle = 0;
};
struct ItemResult {
  std::uint32_t server_handle = 0;
  // The item's own type, one of the vt constants; json_to_variant needs it to prepare a write.
  std::uint16_t canonical_vt = 0;
  // HRESULT of this item alone; check it before using server_handle.
  std::uint32_t code = 0;
};
boost::asio::awaitable<Result<std::vector<ItemResult>>> add_items(RpcConnection& c, const Guid& item_mgt_ipid,
                                                                  const std::vector<ItemRequest>& items);

struct ItemState {
  std::uint16_t quality = 0;
  // Stays null when the server sent no value for the item.
  core::JsonValue value;
  std::string value_error;  // a value that could not be shown
  std::uint32_t code = 0;
};
core::Bytes build_read_stub(const std::vector<std::uint32_t>& handles);
Result<std::vector<ItemState>> parse_read_reply(std::span<const std::uint8_t> stub);
boost::asio::awaitable<Result<std::vector<ItemState>>> sync_read(RpcConnection& c, const Guid& sync_ipid,
                                                                 const std::vector<std::uint32_t>& handles);

// Both vectors must have the same length and order.
core::Bytes build_write_stub(const std::vector<std::uint32_t>& handles, const std::vector<OleVariant>& values);
boost::asio::awaitable<Result<std::vector<std::uint32_t>>> sync_write(RpcConnection& c, const Guid& sync_ipid,
                                                                      const std::vector<std::uint32_t>& handles,
                                                                      const std::vector<OleVariant>& values);

boost::asio::awaitable<Result<ObjRef>> browse_item_ids(RpcConnection& c, const Guid& browse_ipid,
                                                       const std::string& filter);
struct EnumBatch {
  std::vector<std::string> names;
  // The HRESULT of a successful call, kept to tell S_OK from S_FALSE.
  std::uint32_t hr = 0;
};
Result<EnumBatch> parse_enum_next_reply(std::span<const std::uint8_t> stub);
boost::asio::awaitable<Result<EnumBatch>> enum_string_next(RpcConnection& c, const Guid& enum_ipid,
                                                           std::uint32_t count);

}  // namespace korvidane::io::opcda
