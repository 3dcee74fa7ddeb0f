/*
 * Encodes OPC DA calls as NDR stubs, sends them through RpcConnection::call and turns the replies
 * into plain structs or an OpcDaError. A request starts with orpc_stub() and then takes its
 * arguments in wire order; the second number given to call() is the method's position in its
 * interface, where 0 to 2 belong to IUnknown. A reply goes through open_reply, which picks out the
 * HRESULT and leaves the reader behind the ORPCTHAT. Arrays of structs travel in two passes,
 * fixed-size elements first and then what their pointers refer to, so the decoders remember which
 * pointers were non-null. The server handles from add_items are what sync_read and sync_write
 * take.
 */
#include "io/opc-da/opc.hpp"

#include <fmt/format.h>

#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::opcda {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Checks the minimum size, reads the ORPCTHAT and hands back the reader and HRESULT.
struct Reply {
  NdrReader reader;
  std::uint32_t hr;
};

// A failed HRESULT is not an error here: it is handed back in `hr`, and each caller tests it after
// reading the out parameters it needs. The default minimum of 4 is room for the HRESULT alone. The
// reader is made from a span, so callers keep the stub in a local while they read.
Result<Reply> open_reply(std::span<const std::uint8_t> stub, std::string_view method, std::size_t minimum = 4) {
  if (stub.size() < minimum) return std::unexpected(OpcDaError::decode(fmt::format("{} stub too short", method)));
  Reply r{NdrReader(stub), stub_hresult(stub)};
  if (auto t = OrpcThat::read(r.reader); !t) return std::unexpected(t.error());
  return r;
}

// The length is on the wire twice, first as the array's conformance and then as the data count.
// The first is read only to step over it; the second decides how many bytes are copied out.
Result<std::vector<std::uint8_t>> read_interface_pointer(NdrReader& r) {
  auto conformance = r.read_u32();
  if (!conformance) return std::unexpected(conformance.error());
  auto len = r.read_count(1);
  if (!len) return std::unexpected(len.error());
  auto bytes = r.take(*len);
  if (!bytes) return std::unexpected(bytes.error());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// The per-item HRESULT array that follows the results. A null pointer gives an empty vector, not
// an error, so callers must not assume one code per item.
Result<std::vector<std::uint32_t>> read_codes(NdrReader& r) {
  std::vector<std::uint32_t> codes;
  auto ptr = r.read_u32();
  if (!ptr) return std::unexpected(ptr.error());
  if (*ptr == 0) return codes;
  auto n = r.read_count(4);
  if (!n) return std::unexpected(n.error());
  // The read is dereferenced unchecked: this depends on read_count(4) refusing a count whose
  // 4-byte elements do not fit in the stub.
  for (std::uint32_t i = 0; i < *n; ++i) codes.push_back(*r.read_u32());
  return codes;
}

}  // namespace

// The GUID is read before `hr` is tested, so a reply too short to hold one reports that error and
// not the HRESULT.
awaitable<Result<Guid>> clsid_from_progid(RpcConnection& c, const Guid& list_ipid, const std::string& prog_id) {
  NdrWriter w = orpc_stub();
  w.write_conformant_wstring(prog_id);
  auto stub = co_await c.call(1, 5, list_ipid, w.bytes());
  if (!stub) co_return std::unexpected(stub.error());
  auto reply = open_reply(*stub, "CLSIDFromProgID");
  if (!reply) co_return std::unexpected(reply.error());
  auto clsid = reply->reader.read_guid();
  if (!clsid) co_return std::unexpected(clsid.error());
  if (failed(reply->hr)) co_return std::unexpected(OpcDaError::hresult(reply->hr));
  co_return *clsid;
}

// After the name come the active flag, the wanted rate, our handle for the group, null time bias
// and deadband, and the locale. The last argument picks the interface returned, so the reference
// in the reply is the group's IOPCItemMgt.
awaitable<Result<AddGroupReply>> add_group(RpcConnection& c, const Guid& server_ipid, std::uint32_t update_rate) {
  NdrWriter w = orpc_stub();
  w.write_conformant_wstring("korvidane");
  w.write_u32(1);
  w.write_u32(update_rate);
  w.write_u32(1);
  w.write_null();
  w.write_null();
  w.write_u32(0);
  w.write_guid(iid::IOPCItemMgt);
  auto stub = co_await c.call(1, 3, server_ipid, w.bytes());
  if (!stub) co_return std::unexpected(stub.error());
  auto reply = open_reply(*stub, "AddGroup");
  if (!reply) co_return std::unexpected(reply.error());
  auto& r = reply->reader;
  auto group = r.read_u32();
  auto rate = r.read_u32();
  auto ptr = r.read_u32();
  if (!group || !rate || !ptr) co_return std::unexpected(OpcDaError::decode("AddGroup reply underrun"));
  // Tested before the null check below, so that a refused group reports the server's HRESULT and
  // not "null group".
  if (failed(reply->hr)) co_return std::unexpected(OpcDaError::hresult(reply->hr));
  if (*ptr == 0) co_return std::unexpected(OpcDaError::decode("AddGroup returned null group"));
  auto bytes = read_interface_pointer(r);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto objref = ObjRef::parse(*bytes);
  if (!objref) co_return std::unexpected(objref.error());
  co_return AddGroupReply{*group, *rate, *objref};
}

// The reply has no out parameters, so nothing is read between open_reply and the HRESULT test.
awaitable<Result<void>> remove_group(RpcConnection& c, const Guid& server_ipid, std::uint32_t server_group) {
  NdrWriter w = orpc_stub();
  w.write_u32(server_group);
  w.write_u32(1);  // bForce: our references go with the group
  auto stub = co_await c.call(1, 7, server_ipid, w.bytes());
  if (!stub) co_return std::unexpected(stub.error());
  auto reply = open_reply(*stub, "RemoveGroup");
  if (!reply) co_return std::unexpected(reply.error());
  if (failed(reply->hr)) co_return std::unexpected(OpcDaError::hresult(reply->hr));
  co_return Result<void>{};
}

// Results come back in the order of `items`. An item the server refuses does not fail the call by
// itself; its HRESULT is stored in that item's ItemResult::code.
awaitable<Result<std::vector<ItemResult>>> add_items(RpcConnection& c, const Guid& item_mgt_ipid,
                                                     const std::vector<ItemRequest>& items) {
  NdrWriter w = orpc_stub();
  const auto n = static_cast<std::uint32_t>(items.size());
  w.write_u32(n);
  // The count again, this time as the conformance of the array that follows.
  w.write_u32(n);
  for (const auto& item : items) {
    w.write_null();
    // Only the pointer goes into the element. The string it stands for is deferred until all
    // elements are written, which is the loop below; writing it here would shift the following
    // fields.
    w.write_ptr();
    w.write_u32(1);
    w.write_u32(item.client_handle);
    w.write_u32(0);
    w.write_null();
    // A requested type of 0 is vt::Empty, which leaves the item in its canonical type.
    w.write_u16(0);
    w.write_u16(0);
  }
  for (const auto& item : items) w.write_conformant_wstring(item.item_id);
  auto stub = co_await c.call(2, 3, item_mgt_ipid, w.bytes());
  if (!stub) co_return std::unexpected(stub.error());
  auto reply = open_reply(*stub, "AddItems");
  if (!reply) co_return std::unexpected(reply.error());
  auto& r = reply->reader;
  std::vector<ItemResult> results;
  auto ptr = r.read_u32();
  if (!ptr) co_return std::unexpected(ptr.error());
  if (*ptr != 0) {
    // 20 is the wire size of one element: 4 handle, 2 type, 2 reserved, 4 rights, 4 blob size and
    // 4 blob pointer.
    auto count = r.read_count(20);
    if (!count) co_return std::unexpected(count.error());
    std::vector<bool> has_blob;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto handle = r.read_u32();
      auto type = r.read_u16();
      auto reserved = r.read_u16();
      auto rights = r.read_u32();
      auto blob_size = r.read_u32();
      auto blob = r.read_u32();
      if (!handle || !type || !reserved || !rights || !blob_size || !blob)
        co_return std::unexpected(OpcDaError::decode("AddItems result underrun"));
      // The code is a placeholder until the error array has been read.
      results.push_back({*handle, *type, 0});
      has_blob.push_back(*blob != 0);
    }
    // The blobs are of no use here but lie between the results and the error codes, so each one
    // present must be skipped or read_codes would start in the middle of a blob.
    for (bool b : has_blob) {
      if (!b) continue;
      auto len = r.read_count(1);
      if (!len) co_return std::unexpected(len.error());
      if (auto skipped = r.take(*len); !skipped) co_return std::unexpected(skipped.error());
    }
  }
  auto codes = read_codes(r);
  if (!codes) co_return std::unexpected(codes.error());
  if (failed(reply->hr)) co_return std::unexpected(OpcDaError::hresult(reply->hr));
  for (std::size_t i = 0; i < results.size() && i < codes->size(); ++i) results[i].code = (*codes)[i];
  co_return results;
}

// The handle count is written twice, as the argument and as the array's conformance.
core::Bytes build_read_stub(const std::vector<std::uint32_t>& handles) {
  NdrWriter w = orpc_stub();
  w.write_u32(1);  // OPC_DS_CACHE
  w.write_u32(static_cast<std::uint32_t>(handles.size()));
  w.write_u32(static_cast<std::uint32_t>(handles.size()));
  for (auto h : handles) w.write_u32(h);
  return w.take();
}

// The client handle and the timestamp are read only to step over them, so a state is matched to
// its item by position: states[i] belongs to the i-th handle of the request.
Result<std::vector<ItemState>> parse_read_reply(std::span<const std::uint8_t> stub) {
  auto reply = open_reply(stub, "Read");
  if (!reply) return std::unexpected(reply.error());
  auto& r = reply->reader;
  std::vector<ItemState> states;
  auto ptr = r.read_u32();
  if (!ptr) return std::unexpected(ptr.error());
  if (*ptr != 0) {
    // One element is 20 bytes: 4 client handle, 8 timestamp, 2 quality, 2 reserved and 4 value
    // pointer.
    auto count = r.read_count(20);
    if (!count) return std::unexpected(count.error());
    std::vector<bool> has_value;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto client = r.read_u32();
      auto ft_low = r.read_u32();
      auto ft_high = r.read_u32();
      auto quality = r.read_u16();
      auto reserved = r.read_u16();
      auto value_ptr = r.read_u32();
      if (!client || !ft_low || !ft_high || !quality || !reserved || !value_ptr)
        return std::unexpected(OpcDaError::decode("Read state underrun"));
      states.push_back({*quality, nullptr, {}, 0});
      has_value.push_back(*value_ptr != 0);
    }
    // The variant bodies follow in element order, one for each non-null pointer, and must be
    // consumed before the codes can be read. A value that cannot be shown fills value_error and
    // the loop goes on; a malformed body ends the whole parse.
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (!has_value[i]) continue;
      auto v = read_variant(r);
      if (!v) return std::unexpected(v.error());
      states[i].value = std::move(v->value);
      states[i].value_error = std::move(v->item_error);
    }
  }
  auto codes = read_codes(r);
  if (!codes) return std::unexpected(codes.error());
  if (failed(reply->hr)) return std::unexpected(OpcDaError::hresult(reply->hr));
  for (std::size_t i = 0; i < states.size() && i < codes->size(); ++i) states[i].code = (*codes)[i];
  return states;
}

awaitable<Result<std::vector<ItemState>>> sync_read(RpcConnection& c, const Guid& sync_ipid,
                                                    const std::vector<std::uint32_t>& handles) {
  const core::Bytes request = build_read_stub(handles);
  auto stub = co_await c.call(3, 3, sync_ipid, request);
  if (!stub) co_return std::unexpected(stub.error());
  co_return parse_read_reply(*stub);
}

// `values` must have as many entries as `handles`: the counts and pointers come from `handles`,
// the bodies from `values`. Two items give 2, 2, h0, h1, 2, pointer, pointer, body 0, body 1.
core::Bytes build_write_stub(const std::vector<std::uint32_t>& handles, const std::vector<OleVariant>& values) {
  NdrWriter w = orpc_stub();
  const auto n = static_cast<std::uint32_t>(handles.size());
  w.write_u32(n);
  w.write_u32(n);
  for (auto h : handles) w.write_u32(h);
  w.write_u32(n);
  for (std::uint32_t i = 0; i < n; ++i) w.write_ptr();
  for (const auto& v : values) write_variant(w, v);
  return w.take();
}

// The returned codes are the server's answer per handle. A rejected value shows up there, while
// the error result is for a failed call or an undecodable reply.
awaitable<Result<std::vector<std::uint32_t>>> sync_write(RpcConnection& c, const Guid& sync_ipid,
                                                         const std::vector<std::uint32_t>& handles,
                                                         const std::vector<OleVariant>& values) {
  const core::Bytes request = build_write_stub(handles, values);
  auto stub = co_await c.call(3, 4, sync_ipid, request);
  if (!stub) co_return std::unexpected(stub.error());
  auto reply = open_reply(*stub, "Write");
  if (!reply) co_return std::unexpected(reply.error());
  auto codes = read_codes(reply->reader);
  if (!codes) co_return std::unexpected(codes.error());
  if (failed(reply->hr)) co_return std::unexpected(OpcDaError::hresult(reply->hr));
  co_return *codes;
}

// The two zeros after the filter are the data type and access rights filters, both left open. The
// result refers to a string enumerator, whose names are then fetched with enum_string_next.
awaitable<Result<ObjRef>> browse_item_ids(RpcConnection& c, const Guid& browse_ipid, const std::string& filter) {
  NdrWriter w = orpc_stub();
  w.write_u32(3);  // OPC_FLAT
  w.write_conformant_wstring(filter);
  w.write_u16(0);
  w.write_u32(0);
  auto stub = co_await c.call(1, 5, browse_ipid, w.bytes());
  if (!stub) co_return std::unexpected(stub.error());
  auto reply = open_reply(*stub, "BrowseOPCItemIDs");
  if (!reply) co_return std::unexpected(reply.error());
  auto ptr = reply->reader.read_u32();
  if (!ptr) co_return std::unexpected(ptr.error());
  if (failed(reply->hr)) co_return std::unexpected(OpcDaError::hresult(reply->hr));
  if (*ptr == 0) co_return std::unexpected(OpcDaError::decode("BrowseOPCItemIDs returned null enumerator"));
  auto bytes = read_interface_pointer(reply->reader);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return ObjRef::parse(*bytes);
}

// The minimum of 8 covers the two words that end the stub, the fetched count and the HRESULT.
Result<EnumBatch> parse_enum_next_reply(std::span<const std::uint8_t> stub) {
  auto reply = open_reply(stub, "Enum::Next", 8);
  if (!reply) return std::unexpected(reply.error());
  // The count lies behind strings of varying length, so it is taken from the end of the stub
  // instead of waiting for the reader to get there. Bytes 02 00 00 00 give 2. The top byte is
  // widened first because shifting it as an int could overflow.
  const auto* p = stub.data() + stub.size() - 8;
  const std::uint32_t fetched = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
  auto& r = reply->reader;
  auto max = r.read_u32();
  auto offset = r.read_u32();
  auto actual = r.read_count(4);
  if (!max || !offset || !actual) return std::unexpected(OpcDaError::decode("Enum::Next reply underrun"));
  std::vector<std::uint32_t> ptrs;
  for (std::uint32_t i = 0; i < *actual; ++i) ptrs.push_back(*r.read_u32());
  EnumBatch batch;
  batch.hr = reply->hr;
  // Pointers past the fetched count are ignored, and a null one has no string body to read, so
  // `names` can be shorter than the array.
  for (std::size_t i = 0; i < ptrs.size() && i < fetched; ++i) {
    if (ptrs[i] == 0) continue;
    auto smax = r.read_u32();
    auto soff = r.read_u32();
    auto k = r.read_count(2);
    if (!smax || !soff || !k) return std::unexpected(OpcDaError::decode("Enum::Next string underrun"));
    // Trailing NULs are part of the transmitted string and are cut off: the three units A, B, NUL
    // become "AB". A string that is not valid UTF-16 fails the whole batch.
    std::u16string units;
    for (std::uint32_t j = 0; j < *k; ++j) units.push_back(static_cast<char16_t>(*r.read_u16()));
    while (!units.empty() && units.back() == 0) units.pop_back();
    auto text = utf16_to_utf8(units);
    if (!text) return std::unexpected(text.error());
    batch.names.push_back(std::move(*text));
  }
  // Success codes stay in batch.hr, because S_FALSE is how an enumerator says it returned fewer
  // names than asked for.
  if (failed(reply->hr)) return std::unexpected(OpcDaError::hresult(reply->hr));
  return batch;
}

awaitable<Result<EnumBatch>> enum_string_next(RpcConnection& c, const Guid& enum_ipid, std::uint32_t count) {
  NdrWriter w = orpc_stub();
  w.write_u32(count);
  auto stub = co_await c.call(2, 3, enum_ipid, w.bytes());
  if (!stub) co_return std::unexpected(stub.error());
  co_return parse_enum_next_reply(*stub);
}

}  // namespace korvidane::io::opcda

KV_COROUTINE_FRAMES_END
