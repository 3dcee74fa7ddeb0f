// DCOM and VARIANT bytes: OBJREF reading, bindings, the activation reply scan,
// ORPCTHAT extensions, and the VARIANT codec both ways.
#include <gtest/gtest.h>

#include <cmath>

#include "core/wire.hpp"
#include "io/opc-da/dcom.hpp"
#include "io/opc-da/oaut.hpp"
#include "io/opc-da/opc.hpp"

namespace korvidane::io::opcda {
namespace {


// Checks the DCOM and VARIANT readers against replies assembled field by field, and the writers
// against expected bytes or hex. The little-endian appenders at the top feed the larger builders
// for an OBJREF, an activation reply and a VARIANT body, and the tests pass those results to the
// parsers. The appenders add no alignment, so whoever calls them must put in the padding that NDR
// expects. The OXID and IPID written into the OBJREF are the ones the activation test looks for
// again.
void u16(core::Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void u32(core::Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void u64(core::Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void wide(core::Bytes& b, std::string_view s) {
  // The cast to an unsigned byte prevents sign extension. Each char becomes one UTF-16 unit, so
  // this suits ASCII text and does not decode UTF-8.
  for (char c : s) u16(b, static_cast<std::uint8_t>(c));
  u16(b, 0);
}

const Guid kIpid = Guid::of("00000000-0000-0000-0000-0000DEADBEEF");

// A standard OBJREF with the given string bindings (tower 7) and NTLM security.
core::Bytes objref(std::vector<std::string> bindings, std::uint32_t flags = 1, std::uint16_t extra_entries = 0) {
  core::Bytes o{'M', 'E', 'O', 'W'};
  u32(o, flags);
  append_guid(o, iid::IUnknown);
  u32(o, 0);
  u32(o, 5);
  u64(o, 0x1122334455667788ULL);
  u64(o, 0x99);
  append_guid(o, kIpid);
  // The fixed part is 64 bytes: 24 for signature, flags and interface id, then 40 for the standard
  // reference.
  if (bindings.empty() && extra_entries == 0) return o;
  core::Bytes units;
  for (const auto& b : bindings) {
    u16(units, 7);
    wide(units, b);
  }
  u16(units, 0);
  // The offset counts 16-bit units, not bytes, and includes the zero that ends the string list:
  // "h[1]" gives 1 + 5 + 1 = 7.
  const auto security = static_cast<std::uint16_t>(units.size() / 2);
  u16(units, 10);
  u16(units, 0xFFFF);
  u16(units, 0);
  u16(units, 0);
  // The extra entries raise the stated count without adding data. With "h[1]" and 500 extra it
  // claims 511 units where 11 are present.
  u16(o, static_cast<std::uint16_t>(units.size() / 2 + extra_entries));
  u16(o, security);
  o.insert(o.end(), units.begin(), units.end());
  return o;
}

TEST(ObjRef, ReadsStandardReferencesAndRefusesOthers) {
  auto o = ObjRef::parse(objref({"host[49155]", "10.0.0.2[49155]"}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->std.public_refs, 5u);
  EXPECT_EQ(o->std.oxid, 0x1122334455667788ULL);
  EXPECT_EQ(o->std.ipid, kIpid);
  ASSERT_EQ(o->bindings.string_bindings.size(), 2u);
  EXPECT_EQ(o->bindings.string_bindings[1].second, "10.0.0.2[49155]");
  EXPECT_EQ(o->bindings.security_bindings, std::vector<std::uint16_t>{10});

  EXPECT_TRUE(ObjRef::parse(objref({}))->bindings.string_bindings.empty());  // exactly 64 bytes
  EXPECT_EQ(ObjRef::parse(objref({}, 4)).error().display(),
            "decode error: unsupported OBJREF flags 0x00000004 (only STANDARD)");
  EXPECT_EQ(ObjRef::parse(core::Bytes{'M', 'E', 'O', 'X', 1, 0, 0, 0}).error().display(),
            "decode error: bad OBJREF signature");
  auto short_ref = objref({});
  short_ref.resize(63);
  EXPECT_EQ(ObjRef::parse(short_ref).error().display(), "decode error: OBJREF too short for STDOBJREF");
  // wNumEntries larger than the bytes present: read as far as they go.
  auto overlong = ObjRef::parse(objref({"h[1]"}, 1, 500));
  ASSERT_TRUE(overlong);
  EXPECT_EQ(overlong->bindings.string_bindings.at(0).second, "h[1]");
}

TEST(ObjRef, TcpBindingEndpoint) {
  using B = std::vector<std::pair<std::uint16_t, std::string>>;
  // The tower 9 entry comes first and must be passed over.
  EXPECT_EQ(tcp_binding_endpoint(B{{9, "x[1]"}, {7, "plant-pc[49155]"}})->second, 49155);
  EXPECT_EQ(tcp_binding_endpoint(B{{7, "plant-pc[49155]"}})->first, "plant-pc");
  // A binding without a usable port still yields its host. 70000 does not fit 16 bits and gives no
  // port, rather than a wrapped 4464; only a list without a tower 7 entry gives no endpoint.
  EXPECT_FALSE(tcp_binding_endpoint(B{{7, "plant-pc"}})->second);
  EXPECT_FALSE(tcp_binding_endpoint(B{{7, "plant-pc[70000]"}})->second);
  EXPECT_FALSE(tcp_binding_endpoint(B{{16, "pipe"}}));
}

// A RemoteCreateInstance reply stub: ORPCTHAT, the blob behind its pointer, HRESULT.
core::Bytes create_reply(const core::Bytes& blob, std::uint32_t hr, bool null_ptr = false) {
  core::Bytes s;
  u32(s, 0);
  u32(s, 0);
  if (null_ptr) {
    u32(s, 0);
  } else {
    u32(s, 0x20000);
    // The size appears twice, once as the array's NDR conformance and once as the structure's own
    // count.
    u32(s, static_cast<std::uint32_t>(blob.size()));
    u32(s, static_cast<std::uint32_t>(blob.size()));
    s.insert(s.end(), blob.begin(), blob.end());
    while (s.size() % 4) s.push_back(0);
  }
  // The blob was padded to a multiple of four first, since the HRESULT is read aligned.
  u32(s, hr);
  return s;
}

TEST(Activation, ReplyScanFindsObjRefRemUnknownAndPort) {
  const Guid remunk = Guid::of("00000000-0000-0000-0000-0000000A11CE");
  // Filler in front of the OBJREF means that it must be found by searching, not at offset 0.
  core::Bytes blob(16, 0xCC);
  const core::Bytes ref = objref({"plant-pc"});  // no port in the interface's own bindings
  blob.insert(blob.end(), ref.begin(), ref.end());
  while (blob.size() % 8) blob.push_back(0);
  // The same OXID also stands inside the OBJREF, at offset 48 of the blob. This second copy, at
  // 120 after padding, is the one followed by the IRemUnknown IPID, so the scan must tell the two
  // apart.
  u64(blob, 0x1122334455667788ULL);  // the reply info: oxid, bindings pointer, IRemUnknown IPID
  u32(blob, 0x20004);
  append_guid(blob, remunk);
  u16(blob, 7);
  wide(blob, "10.1.2.3[49160]");
  auto r = parse_create_instance_reply(create_reply(blob, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->object.std.ipid, kIpid);
  EXPECT_EQ(r->rem_unknown_ipid, remunk);
  EXPECT_EQ(tcp_binding_endpoint(r->bindings)->second, 49160);  // found by the scan

  // A failing HRESULT wins over the null pointer that comes with it; the null is a decode error
  // only when the call claims success.
  EXPECT_EQ(parse_create_instance_reply(create_reply({}, 0x80070005, true)).error().display(),
            "HRESULT 0x80070005 (E_ACCESSDENIED)");
  EXPECT_EQ(parse_create_instance_reply(create_reply({}, 0, true)).error().display(),
            "decode error: null ppActProperties");
  EXPECT_EQ(parse_create_instance_reply(create_reply(core::Bytes(40, 0), 0)).error().display(),
            "decode error: no interface OBJREF in activation reply");
  EXPECT_EQ(parse_create_instance_reply(core::Bytes{1, 2, 3}).error().display(),
            "decode error: create-instance stub too short");
}

TEST(Activation, PropertiesBlobIsConsistent) {
  const auto clsid = Guid::of("6A2C0F4E-5B1D-4E8A-9C3B-7D2E1F0A4B6C");
  const core::Bytes o = build_activation_properties(clsid, {iid::IUnknown}, "plant-pc");
  ASSERT_GT(o.size(), 48u);
  EXPECT_EQ(core::Bytes(o.begin(), o.begin() + 8), (core::Bytes{'M', 'E', 'O', 'W', 4, 0, 0, 0}));
  const std::uint32_t size = o[44] | (o[45] << 8) | (o[46] << 16) | (o[47] << 24);
  // The two sizes count from different points: for a buffer of 556 bytes this field would hold 516
  // and the next one 500.
  EXPECT_EQ(size, o.size() - 48 + 8);  // blob length + 8
  const std::uint32_t total = o[48] | (o[49] << 8) | (o[50] << 16) | (o[51] << 24);
  EXPECT_EQ(total, o.size() - 56);  // header and properties, after dwSize and dwReserved
  const auto wire = clsid.to_wire();
  // The CLSID must appear in wire order, but its position is left open.
  EXPECT_NE(std::search(o.begin(), o.end(), wire.begin(), wire.end()), o.end());
}

TEST(OrpcThat, ExtensionsAreSkippedSoTheResultStands) {
  core::Bytes s;
  u32(s, 0);
  u32(s, 0x20000);  // extensions
  u32(s, 2);        // size
  u32(s, 0);        // reserved
  u32(s, 0x20004);  // extent array
  u32(s, 2);
  u32(s, 0x20008);
  // The second extent pointer is null, so just one extent body follows.
  u32(s, 0);
  u32(s, 8);  // extent: conformance, id, size, data
  append_guid(s, kIpid);
  u32(s, 5);
  // The data fills the 8 bytes of its conformance although its size says 5, which puts the
  // out-parameter at offset 64.
  s.insert(s.end(), 8, 0xEE);
  u32(s, 0x12345678);  // the call's first out-parameter
  NdrReader r(s);
  ASSERT_TRUE(OrpcThat::read(r));
  EXPECT_EQ(*r.read_u32(), 0x12345678u);
}

core::Bytes variant_body(std::uint16_t vt, std::uint32_t cl, const core::Bytes& value) {
  core::Bytes b;
  u32(b, cl);
  u32(b, 0);
  u16(b, vt);
  b.insert(b.end(), 6, 0);
  // The type is repeated as the union's discriminant, so the value starts at offset 20 and an
  // 8-byte one needs four bytes of padding.
  u32(b, vt);
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

TEST(Variant, ReadsEachKind) {
  struct Case {
    std::uint16_t vt;
    core::Bytes value;
    core::JsonValue expected;
  };
  const float nan = std::nanf("");
  core::Bytes nan_bits(4);
  std::memcpy(nan_bits.data(), &nan, 4);
  // Any non-zero boolean reads as true, NaN becomes null because JSON cannot hold it, and an
  // unsupported type gives a placeholder text, not an error, so one odd item need not fail a whole
  // read.
  const Case cases[] = {
      {11, {0x01, 0x00}, true},
      {11, {0xFF, 0xFF}, true},
      {11, {0, 0}, false},
      {16, {0xFF}, -1},
      {18, {0xFF, 0xFF}, 65535},
      {4, nan_bits, nullptr},
      {6, {0, 0, 0, 0, 0x40, 0xE2, 0x01, 0, 0, 0, 0, 0}, 12.3456},  // CY 123456 after 4 bytes of alignment
      {14, {}, "<vt 0x000E>"},
      {0x2005, {}, "<vt 0x2005>"},
      {1, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vt);
    // The length counts 8-byte units: 20 + 4 = 24 bytes make 3, and the currency value with its
    // padding makes 32, or 4.
    const auto body = variant_body(c.vt, c.vt == 6 ? 4 : 3, c.value);
    NdrReader r(body);
    auto v = read_variant(r);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, c.expected);
  }
}

TEST(Variant, WritesByTheItemType) {
  struct Case {
    core::JsonValue value;
    std::uint16_t canonical;
    std::optional<std::string> body_hex;  // none: does not convert
  };
  auto hex = [](const core::Bytes& b) {
    std::string s;
    for (auto x : b) s += fmt::format("{:02x}", x);
    return s;
  };
  // Values that do not fit the item's type are refused, not clipped or rounded: 300 as UI1, -1 as
  // UI2, 1.5 as I4. For a currency item the number goes out by its own kind, integers as type 0x14
  // and fractions as type 5. The string takes 20 + 4 + 12 + 6 = 42 bytes, rounded up to 48, hence
  // the leading 6.
  const Case cases[] = {
      {300, vt::UI1, std::nullopt},
      {-1, vt::UI2, std::nullopt},
      {1.5, vt::I4, std::nullopt},
      {255, vt::UI1, "0300000000000000110000000000000011000000ff"},
      {true, vt::I2, "0300000000000000020000000000000002000000010"},
      {7, vt::Bool, "03000000000000000b000000000000000b000000ffff"},
      {"abc", vt::Bstr, "0600000000000000080000000000000008000000000002000300000006000000030000006100620063"},
      {nlohmann::json::object(), vt::Empty, std::nullopt},
      {nullptr, vt::Empty, std::nullopt},
      {5000000000LL, vt::Cy, "040000000000000014000000000000001400000000000000"},
      {2.5, vt::Cy, "04000000000000000500000000000000050000000000000000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto v = json_to_variant(c.value, c.canonical);
    ASSERT_EQ(v.has_value(), c.body_hex.has_value());
    // A refused value has nothing to write.
    if (!v) continue;
    NdrWriter w;
    write_variant(w, *v);
    // Only as many digits as the row gives are compared, so a row may stop before the value ends.
    EXPECT_EQ(hex(w.bytes()).substr(0, c.body_hex->size()), *c.body_hex);
  }
}

TEST(EnumString, NextReadsOnlyTheFetchedStrings) {
  core::Bytes s;
  u32(s, 0);
  u32(s, 0);
  u32(s, 64);
  u32(s, 0);
  u32(s, 3);
  // Three non-null pointers are sent but two strings follow. Reading a third would take the
  // fetched count and the HRESULT for a string header.
  for (std::uint32_t p : {0x20000u, 0x20004u, 0x20008u}) u32(s, p);
  for (const char* name : {"a", "bc"}) {
    // The count includes the terminator, so "bc" has 3 units, 6 bytes padded to 8.
    const auto n = static_cast<std::uint32_t>(std::string_view(name).size() + 1);
    u32(s, n);
    u32(s, 0);
    u32(s, n);
    wide(s, name);
    while (s.size() % 4) s.push_back(0);
  }
  u32(s, 2);  // pceltFetched
  u32(s, 1);  // S_FALSE
  auto batch = parse_enum_next_reply(s);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->names, (std::vector<std::string>{"a", "bc"}));
  // S_FALSE, fewer names than asked for, is handed on with the batch and is not an error.
  EXPECT_EQ(batch->hr, 1u);
  EXPECT_EQ(parse_enum_next_reply(core::Bytes(7, 0)).error().display(), "decode error: Enum::Next stub too short");
}

}  // namespace
}  // namespace korvidane::io::opcda
