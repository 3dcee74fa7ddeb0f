/*
 * Activates a COM object on a remote host and talks to it over RPC. connect_dcom_server sends an
 * activation request on one connection, picks the object reference, port and IRemUnknown IPID out
 * of the reply, and opens a second connection to that port. rem_query_interface and rem_release
 * need that connection and IPID, while an ObjectLedger gathers the references to give back and the
 * object ids to keep alive. Pinger renews the ids it is given under one set id, on its own
 * connection. Requests other than pings start with ORPCTHIS, and a reply's last four bytes carry
 * its status.
 */
#include "io/opc-da/dcom.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/wire.hpp"

#include "core/coroutine_frames.hpp"
#include "core/session_config.hpp"
#include "io/opc-da/settings.hpp"
#include "io/opc-da/trace.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::opcda {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

const Guid kIActivationPropertiesIn = Guid::of("000001A2-0000-0000-C000-000000000046");
const Guid kClsidActivationPropertiesIn = Guid::of("00000338-0000-0000-C000-000000000046");
const Guid kIContext = Guid::of("000001C0-0000-0000-C000-000000000046");
const Guid kClsidContextMarshaler = Guid::of("0000033B-0000-0000-C000-000000000046");
// Must keep the order in which build_activation_properties pushes its blocks: the header lists
// these ids and the block sizes as parallel arrays.
const Guid kPropertyClsids[6] = {
    Guid::of("000001B9-0000-0000-C000-000000000046"), Guid::of("000001AB-0000-0000-C000-000000000046"),
    Guid::of("000001A5-0000-0000-C000-000000000046"), Guid::of("000001A6-0000-0000-C000-000000000046"),
    Guid::of("000001A4-0000-0000-C000-000000000046"), Guid::of("000001AA-0000-0000-C000-000000000046")};

// Signature that opens an OBJREF: custom_objref writes it, ObjRef::parse demands it and the scan
// of the activation reply searches for it.
constexpr std::uint8_t kMeow[4] = {0x4D, 0x45, 0x4F, 0x57};

// A type-serialization version 1 wrapper around one stub.
core::Bytes wrap_serialized(const core::Bytes& stub) {
  // The length written is the padded one. A 13-byte stub gives 16, and the final resize adds 3
  // zero bytes, for 32 in all with the 16-byte wrapper.
  const std::uint32_t padded = static_cast<std::uint32_t>((stub.size() + 7) / 8 * 8);
  core::Bytes out{0x01, 0x10, 0x08, 0x00, 0xCC, 0xCC, 0xCC, 0xCC};
  core::WireWriter w(out);
  w.u32le(padded);
  w.zeros(4);
  w.bytes(stub);
  out.resize(16 + padded, 0);
  return out;
}

// The caller supplies `size` because the two uses count differently: the context passes its bare
// body length, 48, while the activation properties pass the body length plus 8.
core::Bytes custom_objref(const Guid& iid, const Guid& clsid, const core::Bytes& body, std::uint32_t size) {
  core::Bytes o(kMeow, kMeow + 4);
  core::WireWriter w(o);
  w.u32le(4);
  append_guid(o, iid);
  append_guid(o, clsid);
  w.u32le(0);
  w.u32le(size);
  w.bytes(body);
  return o;
}

// Leaves `unit` just past the terminator, so the caller can go on with the next entry, or at
// `units` if there is none. Text that is not valid UTF-16 comes back as an empty string and not as
// an error, so one bad binding does not spoil the rest.
Result<std::string> read_wide_until_zero(std::span<const std::uint8_t> units_bytes, std::size_t& unit,
                                         std::size_t units) {
  std::u16string s;
  while (unit < units) {
    const char16_t c = core::WireReader(units_bytes).u16le_at(unit * 2);
    ++unit;
    if (c == 0) break;
    s.push_back(c);
  }
  auto text = utf16_to_utf8(s);
  if (!text) return std::string{};
  return text;
}

}  // namespace

// Writes 32 bytes: COM version 5.7, zero flags and reserved word, the causality id and a null
// pointer in place of extensions.
void write_orpcthis(NdrWriter& w, const Guid& causality) {
  w.write_u16(5);
  w.write_u16(7);
  w.write_u32(0);
  w.write_u32(0);
  w.write_guid(causality);
  w.write_null();
}

// Each call gets a fresh causality id. The ping stubs do not start from here, because the object
// exporter's methods are plain RPC and take no ORPCTHIS.
NdrWriter orpc_stub() {
  NdrWriter w;
  write_orpcthis(w, Guid::random());
  return w;
}

// Must run first on an ORPC reply, since it leaves the reader at the first out parameter.
// Extensions are walked only to get past them; just the flags are kept.
Result<OrpcThat> OrpcThat::read(NdrReader& r) {
  OrpcThat t;
  auto flags = r.read_u32();
  if (!flags) return std::unexpected(flags.error());
  t.flags = *flags;
  auto ext = r.read_u32();
  if (!ext) return std::unexpected(ext.error());
  if (*ext == 0) return t;
  // ORPC_EXTENT_ARRAY: size, reserved, unique pointer to an array of unique
  // pointers to ORPC_EXTENTs (id, size, conformant byte array).
  auto size = r.read_u32();
  auto reserved = r.read_u32();
  auto array_ptr = r.read_u32();
  if (!size || !reserved || !array_ptr) return std::unexpected(OpcDaError::decode("ORPCTHAT extensions underrun"));
  if (*array_ptr == 0) return t;
  auto count = r.read_count(4);
  if (!count) return std::unexpected(count.error());
  // NDR puts the array's pointer values together ahead of what they point to, so they are
  // collected first and the bodies read in a second pass. A null pointer has no body.
  std::vector<std::uint32_t> ptrs;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto p = r.read_u32();
    if (!p) return std::unexpected(p.error());
    ptrs.push_back(*p);
  }
  for (auto p : ptrs) {
    if (p == 0) continue;
    // The conformance count of the trailing byte array comes ahead of the whole structure, hence
    // before the id and size. It, not the size field, tells how many bytes to skip.
    auto max = r.read_count(1);
    if (!max) return std::unexpected(max.error());
    if (auto id = r.read_guid(); !id) return std::unexpected(id.error());
    if (auto sz = r.read_u32(); !sz) return std::unexpected(sz.error());
    if (auto data = r.take(*max); !data) return std::unexpected(data.error());
  }
  return t;
}

// Accepts standard references only. The first 64 bytes are required, while the bindings after them
// are optional: under 68 bytes the result simply has none.
Result<ObjRef> ObjRef::parse(std::span<const std::uint8_t> b) {
  if (b.size() < 8 || std::memcmp(b.data(), kMeow, 4) != 0)
    return std::unexpected(OpcDaError::decode("bad OBJREF signature"));
  const auto flags = core::WireReader(b).u32le_at(4);
  if (flags != 1)
    return std::unexpected(OpcDaError::decode(fmt::format("unsupported OBJREF flags 0x{:08X} (only STANDARD)", flags)));
  if (b.size() < 64) return std::unexpected(OpcDaError::decode("OBJREF too short for STDOBJREF"));
  ObjRef o;
  o.iid = *Guid::read(b.subspan(8, 16));
  o.std.flags = core::WireReader(b).u32le_at(24);
  o.std.public_refs = core::WireReader(b).u32le_at(28);
  o.std.oxid = core::WireReader(b).u64le_at(32);
  o.std.oid = core::WireReader(b).u64le_at(40);
  o.std.ipid = *Guid::read(b.subspan(48, 16));
  if (b.size() < 68) return o;
  // Both numbers count 16-bit units from byte 68, not bytes. The unit count is cut to what the
  // buffer holds: 40 entries announced in a 100-byte buffer leave (100 - 68) / 2 = 16.
  const std::size_t entries = core::WireReader(b).u16le_at(64), security_offset = core::WireReader(b).u16le_at(66);
  const auto units_bytes = b.subspan(68);
  const std::size_t units = std::min(entries, units_bytes.size() / 2);
  std::size_t u = 0;
  while (u < std::min(security_offset, units)) {
    const std::uint16_t tower = core::WireReader(units_bytes).u16le_at(u * 2);
    ++u;
    if (tower == 0) break;
    auto text = read_wide_until_zero(units_bytes, u, units);
    o.bindings.string_bindings.emplace_back(tower, *text);
  }
  // Jumps to the announced offset instead of going on from `u`, since the string loop stops at its
  // zero terminator, which need not be the last unit before the security part. An offset beyond
  // the units leaves this list empty.
  u = security_offset;
  while (u < units) {
    const std::uint16_t authn = core::WireReader(units_bytes).u16le_at(u * 2);
    ++u;
    if (authn == 0 || authn == 0xFFFF) break;
    o.bindings.security_bindings.push_back(authn);
    ++u;  // authorization service
    (void)read_wide_until_zero(units_bytes, u, units);
  }
  return o;
}

// Looks at the first binding with tower id 7, TCP, and no further. "HOST[49152]" gives "HOST" and
// 49152; "HOST" or "HOST[70000]" gives the host without a port; no TCP binding at all gives
// nullopt.
std::optional<std::pair<std::string, std::optional<std::uint16_t>>> tcp_binding_endpoint(
    const std::vector<std::pair<std::uint16_t, std::string>>& bindings) {
  for (const auto& [tower, text] : bindings) {
    if (tower != 7) continue;
    const auto open = text.find('[');
    if (open == std::string::npos) return std::make_pair(text, std::optional<std::uint16_t>{});
    std::string digits = text.substr(open + 1);
    while (!digits.empty() && digits.back() == ']') digits.pop_back();
    std::optional<std::uint16_t> port;
    // At most five digits, so std::stoul can neither throw nor overflow; values from 65536 to
    // 99999 are left to the next test.
    if (!digits.empty() && digits.size() <= 5 && std::all_of(digits.begin(), digits.end(), ::isdigit)) {
      const auto v = std::stoul(digits);
      if (v <= 0xFFFF) port = static_cast<std::uint16_t>(v);
    }
    return std::make_pair(text.substr(0, open), port);
  }
  return std::nullopt;
}

// The result is a custom OBJREF around two length words, a header and six property blocks. Each
// block is serialized by its own writer and wrapped separately, because the header must list every
// wrapped size.
core::Bytes build_activation_properties(const Guid& clsid, const std::vector<Guid>& iids, const std::string& server) {
  std::vector<core::Bytes> props;
  {
    NdrWriter w;
    w.write_u32(0xFFFFFFFF);
    w.write_u32(0);
    w.write_u32(0);
    w.write_u32(0);
    w.write_u32(5);
    w.write_guid(Guid{});
    w.write_u32(0);
    w.write_u32(20);
    w.write_u32(2);
    for (int i = 0; i < 10; ++i) w.write_u32(0);
    props.push_back(w.take());
  }
  {
    NdrWriter w;
    w.write_guid(clsid);
    w.write_u32(20);
    w.write_u32(0);
    w.write_u32(0);
    w.write_u32(static_cast<std::uint32_t>(iids.size()));
    w.write_u32(0);
    w.write_ptr();
    // This is the block's own length once wrapped: 52 + 16n bytes of fields, padded to 56 + 16n,
    // plus the 16-byte wrapper. One interface gives 88. Adding a field above or below changes the
    // 72.
    w.write_u32(static_cast<std::uint32_t>(72 + 16 * iids.size()));
    w.write_u16(5);
    w.write_u16(7);
    // The count appears a second time as the conformance count that NDR wants right before the
    // array's elements.
    w.write_u32(static_cast<std::uint32_t>(iids.size()));
    for (const auto& g : iids) w.write_guid(g);
    props.push_back(w.take());
  }
  {
    NdrWriter ctx;
    ctx.write_u16(1);
    ctx.write_u16(1);
    ctx.write_guid(Guid::random());
    ctx.write_u32(2);
    for (int i = 0; i < 5; ++i) ctx.write_u32(0);
    ctx.write_u32(1);
    // The client context travels as an OBJREF of its own, nested as a byte array inside this
    // block.
    const core::Bytes client_ctx = custom_objref(kIContext, kClsidContextMarshaler, ctx.bytes(), 48);
    NdrWriter w;
    w.write_u32(0);
    w.write_u32(0);
    w.write_u32(0);
    w.write_u32(0);
    w.write_ptr();
    w.write_null();
    // Not a duplicate: the first is the array's conformance count, the second the length field of
    // the structure that holds it. The activation request below does the same.
    w.write_u32(static_cast<std::uint32_t>(client_ctx.size()));
    w.write_u32(static_cast<std::uint32_t>(client_ctx.size()));
    w.write_bytes(client_ctx);
    w.align(4);
    props.push_back(w.take());
  }
  {
    // Pointer targets are deferred: first the outer fields, then the record behind the first
    // pointer, and last the server name behind that record's own pointer.
    NdrWriter w;
    w.write_u32(0);
    w.write_ptr();
    w.write_null();
    w.write_u32(0);
    w.write_ptr();
    w.write_null();
    w.write_u32(0);
    w.write_conformant_wstring(server);
    props.push_back(w.take());
  }
  {
    NdrWriter w;
    for (int i = 0; i < 4; ++i) w.write_u32(0);
    props.push_back(w.take());
  }
  {
    NdrWriter w;
    w.write_null();
    w.write_ptr();
    w.write_u32(2);
    w.write_u16(1);
    w.write_ptr();
    // An array of one protocol sequence, 7, the same TCP tower id that tcp_binding_endpoint
    // accepts in the reply.
    w.write_u32(1);
    w.write_u16(7);
    props.push_back(w.take());
  }
  std::vector<core::Bytes> wrapped;
  for (const auto& p : props) wrapped.push_back(wrap_serialized(p));

  NdrWriter h;
  h.write_u32(0);
  h.write_u32(0);
  h.write_u32(0);
  h.write_u32(2);
  // This 6 and the two conformance counts below must equal the number of blocks pushed above and
  // of entries in kPropertyClsids.
  h.write_u32(6);
  h.write_guid(Guid{});
  h.write_ptr();
  h.write_ptr();
  h.write_null();
  h.write_u32(6);
  for (const auto& g : kPropertyClsids) h.write_guid(g);
  h.write_u32(6);
  for (const auto& w : wrapped) h.write_u32(static_cast<std::uint32_t>(w.size()));
  core::Bytes header = wrap_serialized(h.bytes());
  std::uint32_t total = static_cast<std::uint32_t>(header.size());
  for (const auto& w : wrapped) total += static_cast<std::uint32_t>(w.size());
  core::WireWriter hw(header);
  // The first two header words were written as zero because neither length was known yet. The
  // 16-byte wrapper in front moves them to offsets 16 and 20.
  hw.patch_u32le(16, total);
  hw.patch_u32le(20, static_cast<std::uint32_t>(header.size()));

  core::Bytes blob;
  core::WireWriter bw(blob);
  // `total` covers the header and the blocks but not these two words, so the blob is total + 8
  // bytes long and the size given to custom_objref is total + 16.
  bw.u32le(total);
  bw.u32le(0);
  bw.bytes(header);
  for (const auto& w : wrapped) bw.bytes(w);
  return custom_objref(kIActivationPropertiesIn, kClsidActivationPropertiesIn, blob,
                       static_cast<std::uint32_t>(blob.size() + 8));
}

// Requests IUnknown alone; further interfaces are obtained afterwards through rem_query_interface.
// The null pointer stands where an outer object for aggregation would go.
core::Bytes build_create_instance_stub(const Guid& clsid, const std::string& server) {
  const core::Bytes objref = build_activation_properties(clsid, {iid::IUnknown}, server);
  NdrWriter w = orpc_stub();
  w.write_null();
  w.write_ptr();
  w.write_u32(static_cast<std::uint32_t>(objref.size()));
  w.write_u32(static_cast<std::uint32_t>(objref.size()));
  w.write_bytes(objref);
  w.align(4);
  return w.take();
}

// The return value is marshalled after the out parameters, so it can be read from the end without
// decoding them. A stub under 4 bytes yields 0, the success code; callers that must tell the two
// apart test the size first.
std::uint32_t stub_hresult(std::span<const std::uint8_t> stub) {
  return stub.size() < 4 ? 0 : core::WireReader(stub).u32le_at(stub.size() - 4);
}

// Searches the returned blob for the needed pieces instead of decoding each property: a standard
// OBJREF, then the record with the same OXID, then, if no port is known yet, a TCP binding. With a
// null result pointer, a failing HRESULT is the error reported, as it says more than the missing
// data.
Result<ActivationReply> parse_create_instance_reply(std::span<const std::uint8_t> stub) {
  if (stub.size() < 4) return std::unexpected(OpcDaError::decode("create-instance stub too short"));
  const std::uint32_t hr = stub_hresult(stub);
  NdrReader r(stub);
  if (auto t = OrpcThat::read(r); !t) return std::unexpected(t.error());
  auto ptr = r.read_u32();
  if (!ptr) return std::unexpected(ptr.error());
  if (*ptr == 0) {
    if (failed(hr)) return std::unexpected(OpcDaError::hresult(hr));
    return std::unexpected(OpcDaError::decode("null ppActProperties"));
  }
  auto ignored = r.read_u32();
  auto len = r.read_u32();
  if (!ignored || !len) return std::unexpected(OpcDaError::decode("create-instance reply underrun"));
  auto blob = r.take(*len);
  if (!blob) return std::unexpected(blob.error());
  if (failed(hr)) return std::unexpected(OpcDaError::hresult(hr));

  ActivationReply reply;
  std::optional<std::size_t> at;
  // Custom OBJREFs share the signature, so the flags must be 1 as well. A candidate that does not
  // parse is passed over and the search goes on.
  for (std::size_t i = 0; i + 8 <= blob->size(); i += 4) {
    if (std::memcmp(blob->data() + i, kMeow, 4) != 0 || core::WireReader(*blob).u32le_at(i + 4) != 1) continue;
    auto o = ObjRef::parse(blob->subspan(i));
    if (!o) continue;
    reply.object = *o;
    at = i;
    break;
  }
  if (!at) return std::unexpected(OpcDaError::decode("no interface OBJREF in activation reply"));
  reply.oxid = reply.object.std.oxid;
  const std::size_t own_oxid = *at + 32;  // the OBJREF's own STDOBJREF is not the reply info
  // A candidate takes 28 bytes: the 8-byte OXID, a 4-byte pointer value and the 16-byte IPID. The
  // pointer range and the nonzero test weed out chance matches; finding none is not an error here.
  for (std::size_t i = 0; i + 28 <= blob->size(); i += 4) {
    if (i == own_oxid || core::WireReader(*blob).u64le_at(i) != reply.oxid) continue;
    const auto p = core::WireReader(*blob).u32le_at(i + 8);
    if (p < 1 || p > 0xFFFFF) continue;
    const auto g = *Guid::read(blob->subspan(i + 12, 16));
    if (g.is_zero()) continue;
    reply.rem_unknown_ipid = g;
    break;
  }
  reply.bindings = reply.object.bindings.string_bindings;
  const auto endpoint = tcp_binding_endpoint(reply.bindings);
  // Fallback for when the OBJREF's bindings lack a TCP port: look at each 2-byte step for a 7
  // followed by UTF-16 text ending in a bracketed number.
  if (!endpoint || !endpoint->second) {
    for (std::size_t i = 0; i + 4 <= blob->size(); i += 2) {
      if (core::WireReader(*blob).u16le_at(i) != 7) continue;
      std::u16string s;
      for (std::size_t k = i + 2; k + 2 <= blob->size() && s.size() < 256; k += 2) {
        const char16_t c = core::WireReader(*blob).u16le_at(k);
        if (c == 0) break;
        s.push_back(c);
      }
      const auto open = s.find(u'[');
      if (open == std::u16string::npos) continue;
      std::u16string digits = s.substr(open + 1);
      while (!digits.empty() && digits.back() == u']') digits.pop_back();
      if (digits.empty() ||
          !std::all_of(digits.begin(), digits.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
        continue;
      auto text = utf16_to_utf8(s);
      if (!text) continue;
      // Goes to the front because tcp_binding_endpoint stops at the first TCP entry, which may be
      // one without a port.
      reply.bindings.insert(reply.bindings.begin(), {7, *text});
      break;
    }
  }
  return reply;
}

// References add up per call, while an object id is listed once, since a ping covers the object
// and not its interfaces. A reference flagged as needing no ping is still recorded for release.
void ObjectLedger::hold(const StdObjRef& ref) {
  if (ref.public_refs > 0) refs.push_back({ref.ipid, ref.public_refs});
  if (!(ref.flags & kSorfNoPing) && std::find(ping_oids.begin(), ping_oids.end(), ref.oid) == ping_oids.end())
    ping_oids.push_back(ref.oid);
}

DcomSettings DcomSettings::from(const core::JsonValue& driver, const core::JsonValue& transport) {
  DcomSettings s;
  s.host = core::json_setting_str(transport, "hostname").value_or("127.0.0.1");
  // A negative setting turns into a huge number here, which the range check in connect_dcom_server
  // then refuses.
  s.port = static_cast<std::uint64_t>(core::json_setting_i64(transport, "port").value_or(135));
  auto text = [&](const core::Setting<const char*>& setting) {
    return core::json_setting_str(driver, setting.key).value_or(setting.default_value);
  };
  s.credentials.domain = text(kDomain);
  s.credentials.username = text(kUsername);
  s.credentials.password = text(kPassword);
  return s;
}

awaitable<std::expected<DcomServer, core::IoError>> connect_dcom_server(const DcomSettings& settings,
                                                                        const Guid& clsid) {
  // Has to come before the narrowing cast, which would turn 65671 into 135 unnoticed.
  if (settings.port > 0xFFFF)
    co_return std::unexpected(opc_da_error_text("connect", fmt::format("port {} out of range", settings.port)));
  auto scm = co_await RpcConnection::connect(settings.host, static_cast<std::uint16_t>(settings.port));
  if (!scm) co_return std::unexpected(opc_da_error_context("connect", scm.error()));
  std::vector<PresentationContextRequest> scm_ctx;
  scm_ctx.push_back({{iid::IRemoteSCMActivator, 0, 0}, 0});
  if (auto b = co_await (*scm)->bind_ntlm(scm_ctx, settings.credentials, kAuthLevelPktIntegrity); !b)
    co_return std::unexpected(opc_da_error_context("SCM auth", b.error()));
  (*scm)->set_timeout(kActivationTimeout);
  // Named: g++ 12 mishandles non-trivial temporaries inside co_await.
  const core::Bytes request = build_create_instance_stub(clsid, settings.host);
  // Context 0 is the one bound above and 4 the method number. No object exists yet, so no IPID is
  // passed, unlike in the IRemUnknown calls.
  auto reply_stub = co_await (*scm)->call(0, 4, std::nullopt, request);
  if (!reply_stub) co_return std::unexpected(opc_da_error_context("activation", reply_stub.error()));
  auto reply = parse_create_instance_reply(*reply_stub);
  if (!reply) co_return std::unexpected(opc_da_error_context("activation", reply.error()));
  const auto endpoint = tcp_binding_endpoint(reply->bindings);
  if (!endpoint || !endpoint->second)
    co_return std::unexpected(opc_da_error_text("activation", "no ORPC port in bindings"));

  // Takes only the port from the binding and keeps the configured host, so a name reported by the
  // server need not resolve on this machine.
  auto obj = co_await RpcConnection::connect(settings.host, *endpoint->second);
  if (!obj) co_return std::unexpected(opc_da_error_context("ORPC connect", obj.error()));
  std::vector<PresentationContextRequest> obj_ctx;
  obj_ctx.push_back({{iid::IRemUnknown, 0, 0}, 0});
  if (auto b = co_await (*obj)->bind_ntlm(obj_ctx, settings.credentials, kAuthLevelPktIntegrity); !b)
    co_return std::unexpected(opc_da_error_context("ORPC auth", b.error()));
  (*scm)->close();

  DcomServer server;
  server.connection = std::move(*obj);
  server.rem_unknown_ipid = reply->rem_unknown_ipid;
  server.unknown_ipid = reply->object.std.ipid;
  // Activation itself hands out references, so they are entered here to be released and pinged
  // like those gained later.
  server.ledger.hold(reply->object.std);
  co_return server;
}

// The first interface decides the outcome: its code must be 0, and its IPID is the one returned.
// Entries with code 0 go into the ledger; with a null ledger the caller gets no record of what to
// release.
awaitable<std::expected<Guid, core::IoError>> rem_query_interface(RpcConnection& conn, const Guid& rem_unknown_ipid,
                                                                  const Guid& object_ipid,
                                                                  const std::vector<Guid>& iids, ObjectLedger* ledger) {
  NdrWriter w = orpc_stub();
  w.write_guid(object_ipid);
  // Asks for 5 public references on each interface. The 16-bit count after it is the parameter,
  // the 32-bit one the array's conformance count.
  w.write_u32(5);
  w.write_u16(static_cast<std::uint16_t>(iids.size()));
  w.write_u32(static_cast<std::uint32_t>(iids.size()));
  for (const auto& g : iids) w.write_guid(g);
  auto stub = co_await conn.call(0, 3, rem_unknown_ipid, w.bytes());
  const auto fail = [](const OpcDaError& e) { return std::unexpected(opc_da_error_context("QueryInterface", e)); };
  if (!stub) co_return fail(stub.error());
  if (stub->size() < 4) co_return fail(OpcDaError::decode("QI stub too short"));
  const std::uint32_t hr = stub_hresult(*stub);
  NdrReader r(*stub);
  if (auto t = OrpcThat::read(r); !t) co_return fail(t.error());
  auto ptr = r.read_u32();
  if (!ptr) co_return fail(ptr.error());
  std::vector<std::pair<std::uint32_t, StdObjRef>> entries;
  if (*ptr != 0) {
    auto count = r.read_count(44);
    if (!count) co_return fail(count.error());
    for (std::uint32_t i = 0; i < *count; ++i) {
      r.align(8);  // REMQIRESULT holds 64-bit fields
      auto code = r.read_u32();
      StdObjRef s;
      auto flags = r.read_u32();
      auto refs = r.read_u32();
      auto oxid = r.read_u64();
      auto oid = r.read_u64();
      auto ipid = r.read_guid();
      if (!code || !flags || !refs || !oxid || !oid || !ipid) co_return fail(OpcDaError::decode("QI result underrun"));
      s = {*flags, *refs, *oxid, *oid, *ipid};
      entries.emplace_back(*code, s);
    }
  }
  if (failed(hr)) co_return fail(OpcDaError::hresult(hr));
  if (entries.empty()) co_return std::unexpected(opc_da_error_text("QueryInterface", "empty result"));
  if (entries[0].first != 0)
    co_return std::unexpected(opc_da_error_text("QueryInterface", fmt::format("hr=0x{:08X}", entries[0].first)));
  if (ledger)
    for (const auto& [code, ref] : entries)
      if (code == 0) ledger->hold(ref);
  co_return entries[0].second.ipid;
}

// An empty list succeeds without a call. Otherwise each IPID gives back its recorded public count,
// and the zero after it is the private count.
awaitable<Result<void>> rem_release(RpcConnection& conn, const Guid& rem_unknown_ipid,
                                    const std::vector<HeldRef>& refs) {
  if (refs.empty()) co_return Result<void>{};
  NdrWriter w = orpc_stub();
  w.write_u16(static_cast<std::uint16_t>(refs.size()));
  w.write_u32(static_cast<std::uint32_t>(refs.size()));
  for (const auto& ref : refs) {
    w.write_guid(ref.ipid);
    w.write_u32(ref.public_refs);
    w.write_u32(0);
  }
  auto stub = co_await conn.call(0, 5, rem_unknown_ipid, w.bytes());
  if (!stub) co_return std::unexpected(stub.error());
  if (failed(stub_hresult(*stub))) co_return std::unexpected(OpcDaError::hresult(stub_hresult(*stub)));
  co_return Result<void>{};
}

// Nothing is ever removed from a set: the removal count is 0 and its array pointer, the last
// field, is null. The ids follow their pointer at once, ahead of that null.
core::Bytes build_complex_ping_stub(std::uint64_t set_id, std::uint16_t sequence, const std::vector<std::uint64_t>& add) {
  NdrWriter w;
  w.write_u64(set_id);
  w.write_u16(sequence);
  w.write_u16(static_cast<std::uint16_t>(add.size()));
  w.write_u16(0);
  if (add.empty()) {
    w.write_null();
  } else {
    w.write_ptr();
    w.write_u32(static_cast<std::uint32_t>(add.size()));
    for (auto oid : add) w.write_u64(oid);
  }
  w.write_null();
  return w.take();
}

core::Bytes build_simple_ping_stub(std::uint64_t set_id) {
  NdrWriter w;
  w.write_u64(set_id);
  return w.take();
}

Pinger::Pinger(DcomSettings settings, std::vector<std::uint64_t> oids, std::chrono::milliseconds period)
    : settings_(std::move(settings)),
      oids_(std::move(oids)),
      period_(period),
      next_(std::chrono::steady_clock::now() + period) {}

// The first ping falls due one full period after construction, and without object ids none ever
// does.
bool Pinger::due(std::chrono::steady_clock::time_point now) const { return !oids_.empty() && now >= next_; }

awaitable<Result<void>> Pinger::ping() {
  // Set before any network work, so a failed ping also waits a full period and an unreachable host
  // is not retried in a tight loop.
  next_ = std::chrono::steady_clock::now() + period_;
  if (!conn_ || !conn_->is_open()) {
    auto c = co_await RpcConnection::connect(settings_.host, static_cast<std::uint16_t>(settings_.port));
    if (!c) co_return std::unexpected(c.error());
    std::vector<PresentationContextRequest> ctx;
    ctx.push_back({{iid::IObjectExporter, 0, 0}, 0});
    if (auto b = co_await (*c)->bind_ntlm(ctx, settings_.credentials, kAuthLevelPktIntegrity); !b)
      co_return std::unexpected(b.error());
    conn_ = std::move(*c);
  }
  Result<std::vector<std::uint8_t>> reply = std::unexpected(OpcDaError::other(""));
  // The first ping sends all object ids and gets a set id back; later ones send only that id. Zero
  // means that no set exists yet.
  if (set_id_ == 0) {
    const core::Bytes request = build_complex_ping_stub(0, ++sequence_, oids_);
    reply = co_await conn_->call(0, 2, std::nullopt, request);
    if (reply) {
      NdrReader r(*reply);
      auto id = r.read_u64();
      if (!id) co_return std::unexpected(id.error());
      set_id_ = *id;
    }
  } else {
    const core::Bytes request = build_simple_ping_stub(set_id_);
    reply = co_await conn_->call(0, 1, std::nullopt, request);
  }
  if (!reply) {
    // Drops the connection but keeps the set id, so the next ping reconnects and renews the same
    // set, which belongs to the resolver and not to the connection.
    conn_.reset();
    co_return std::unexpected(reply.error());
  }
  const auto status = stub_hresult(*reply);
  if (status != 0) {
    set_id_ = 0;  // the resolver forgot the set: start over with a ComplexPing
    co_return std::unexpected(OpcDaError::other(fmt::format("ping status 0x{:08X}", status)));
  }
  if (tracing()) trace(fmt::format("[rpc] ping set=0x{:016X} oids={}", set_id_, oids_.size()));
  co_return Result<void>{};
}

}  // namespace korvidane::io::opcda

KV_COROUTINE_FRAMES_END
