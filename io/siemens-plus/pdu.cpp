/*
 * Builds the S7 Plus request PDUs and parses their responses, both on top of the value codec.
 * Requests share one 14-byte header and are assembled by appending to a byte vector; responses are
 * read front to back through one S7pBuffer, where the first failed read ends the parse with its
 * error. Numbered item lists are closed by item number 0, so real items start at 1. Nothing is
 * kept between calls: sequence, session and integrity numbers come from the caller or are fixed in
 * the two opening requests.
 */
#include "io/siemens-plus/pdu.hpp"

#include <fmt/format.h>

namespace korvidane::io::siemens_plus {

namespace {

// The input decides how deep decode_object_at recurses, so this bounds the stack it uses. The root
// is depth 0, so 64 levels below it decode and the 65th fails.
constexpr int kMaxObjectDepth = 64;

// Starts after the kStartOfObject byte, which the caller must already have read. The recursive
// call keeps that rule, because the tag switch has consumed the child's start byte.
std::expected<S7pObject, S7pError> decode_object_at(S7pBuffer& in, int depth) {
  if (depth > kMaxObjectDepth) return std::unexpected(S7pError::protocol("object nesting too deep"));
  S7pObject o;
  auto relation = in.get_u32_be();
  if (!relation) return std::unexpected(relation.error());
  o.relation_id = *relation;
  for (std::uint32_t* field : {&o.class_id, &o.class_flags, &o.attribute_id}) {
    auto v = in.get_vlq_u32();
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  for (;;) {
    auto tag = in.get_u8();
    if (!tag) return std::unexpected(tag.error());
    switch (*tag) {
      // Either byte closes the object. Attributes and children may arrive interleaved; each list
      // keeps its own arrival order, but the order between the two lists is lost.
      case 0x00:
      case kEndOfObject: return o;
      case kStartOfObject: {
        auto child = decode_object_at(in, depth + 1);
        if (!child) return std::unexpected(child.error());
        o.children.push_back(std::move(*child));
        break;
      }
      case kAttribute: {
        auto id = in.get_vlq_u32();
        if (!id) return std::unexpected(id.error());
        auto value = decode_value(in);
        if (!value) return std::unexpected(value.error());
        o.attributes.emplace_back(*id, std::move(*value));
        break;
      }
      case 0xA7:
      case 0xAB:
      case 0xAC:
        return std::unexpected(S7pError::protocol(
            fmt::format("object tag 0x{:02x} (type/name list) not supported until browse phase", *tag)));
      // The layout of an unknown element is not known, so it cannot be stepped over and decoding
      // stops. The offset is taken after the tag was read, so it lies one past it.
      default:
        return std::unexpected(
            S7pError::protocol(fmt::format("unexpected object tag 0x{:02x} at offset {}", *tag, in.position())));
    }
  }
}

// Error entries until item number 0.
std::expected<std::vector<ItemError>, S7pError> parse_item_errors(S7pBuffer& in) {
  // An empty list is a single 0, and the numbers 3, code, 0 give one entry for item 3.
  std::vector<ItemError> errors;
  for (;;) {
    auto item = in.get_vlq_u32();
    if (!item) return std::unexpected(item.error());
    if (*item == 0) return errors;
    auto code = in.get_vlq_u64();
    if (!code) return std::unexpected(code.error());
    errors.push_back({*item, *code});
  }
}

// Leaves the reader at the part of the body that differs per function. The head is filled in
// before the return value is read, so it is set even if that read fails.
std::expected<std::uint64_t, S7pError> parse_head_and_return(S7pBuffer& in, ResponseHead& head) {
  auto h = parse_response_head(in);
  if (!h) return std::unexpected(h.error());
  head = *h;
  return in.get_vlq_u64();
}

void put_value(Bytes& out, EDataType type, S7pScalar scalar) {
  S7pValue v;
  v.type = type;
  v.payload = std::move(scalar);
  encode_value(out, v);
}

}  // namespace

// Writes 14 bytes: the function sits at offset 3, the sequence number at 7, the session id at 9
// and the flags at 13.
void S7pRequestHeader::encode(Bytes& out, S7pFunction function, std::uint16_t sequence, std::uint32_t session_id,
                              std::uint8_t transport_flags) {
  core::WireWriter w(out);
  w.u8(kRequestOpcode);
  w.u16be(0);
  w.u16be(static_cast<std::uint16_t>(function));
  w.u16be(0);
  w.u16be(sequence);
  w.u32be(session_id);
  w.u8(transport_flags);
}

std::expected<std::uint16_t, S7pError> parse_response_header(S7pBuffer& in) {
  // This byte is the frame version that S7pFrame::take put in front of the data.
  if (auto s = in.skip(1); !s) return std::unexpected(s.error());
  auto opcode = in.get_u8();
  if (!opcode) return std::unexpected(opcode.error());
  if (*opcode != kResponseOpcode)
    return std::unexpected(S7pError::protocol(fmt::format("expected response opcode 0x32, got 0x{:02x}", *opcode)));
  if (auto s = in.skip(2); !s) return std::unexpected(s.error());
  auto function = in.get_u16_be();
  if (!function) return std::unexpected(function.error());
  if (auto s = in.skip(2); !s) return std::unexpected(s.error());
  return *function;
}

// With the version byte at offset 0, the function is at 4, the sequence number at 8 and the flags
// at 10, so the return value starts at 11. Unlike a request, no session id is read.
std::expected<ResponseHead, S7pError> parse_response_head(S7pBuffer& in) {
  ResponseHead head;
  auto function = parse_response_header(in);
  if (!function) return std::unexpected(function.error());
  head.function = *function;
  auto sequence = in.get_u16_be();
  if (!sequence) return std::unexpected(sequence.error());
  head.sequence = *sequence;
  auto flags = in.get_u8();
  if (!flags) return std::unexpected(flags.error());
  head.transport_flags = *flags;
  return head;
}

std::expected<S7pObject, S7pError> decode_object(S7pBuffer& in) { return decode_object_at(in, 0); }

// Writes the start tag itself, unlike decode_object, which expects it to be gone. Attributes go
// before children, so re-encoding an object that arrived interleaved gives different bytes.
void encode_object(Bytes& out, const S7pObject& object) {
  out.push_back(kStartOfObject);
  core::WireWriter(out).u32be(object.relation_id);
  put_vlq(out, object.class_id);
  put_vlq(out, object.class_flags);
  put_vlq(out, object.attribute_id);
  for (const auto& [id, value] : object.attributes) {
    out.push_back(kAttribute);
    put_vlq(out, id);
    encode_value(out, value);
  }
  for (const auto& child : object.children) encode_object(out, child);
  out.push_back(kEndOfObject);
}

void encode_item_address(Bytes& out, const S7pItemAddress& address) {
  put_vlq(out, address.symbol_crc);
  put_vlq(out, address.access_area);
  // The count covers the sub-area as well as the lids: two lids give 3.
  put_vlq(out, static_cast<std::uint32_t>(address.lids.size() + 1));
  put_vlq(out, address.access_sub_area);
  for (auto lid : address.lids) put_vlq(out, lid);
}

// Must stay in step with encode_item_address, which writes four numbers plus one per lid, so two
// lids make 6.
std::uint32_t address_field_count(const S7pItemAddress& address) {
  return static_cast<std::uint32_t>(address.lids.size() + 4);
}

void encode_object_qualifier(Bytes& out) {
  core::WireWriter(out).u32be(1256);
  put_vlq(out, 1257);
  put_value(out, EDataType::Rid, std::uint64_t{0});
  put_vlq(out, 1258);
  put_value(out, EDataType::Aid, std::uint64_t{0});
  put_vlq(out, 1259);
  put_value(out, EDataType::UDInt, std::uint64_t{0});
  // Ends the id and value pairs above.
  out.push_back(0x00);
}

// Keeps the low 16 bits as a signed number: 0x1FFFF is cut to 0xFFFF, which is -1.
std::int16_t return_code(std::uint64_t return_value) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(return_value & 0xFFFF));
}

Bytes init_ssl_request() {
  Bytes out;
  S7pRequestHeader::encode(out, S7pFunction::InitSsl, 1, 0, 0x30);
  core::WireWriter(out).u32be(0);
  return out;
}

Bytes create_object_request() {
  Bytes out;
  // Sequence number 2 and session 0x120 equal the initial members of PlusConnection, whose next
  // sequence number is therefore 3.
  S7pRequestHeader::encode(out, S7pFunction::CreateObject, 2, 0x120, 0x36);
  core::WireWriter(out).u32be(285);
  put_value(out, EDataType::DInt, std::int64_t{0});
  core::WireWriter(out).u32be(0);
  S7pObject object;
  object.relation_id = 211;
  object.class_id = 287;
  S7pValue rid;
  rid.type = EDataType::Rid;
  rid.payload = S7pScalar(std::uint64_t{0x80C3C901});
  object.attributes.emplace_back(300, std::move(rid));
  S7pObject child;
  child.relation_id = 211;
  child.class_id = 255;
  object.children.push_back(std::move(child));
  encode_object(out, object);
  core::WireWriter(out).u32be(0);
  return out;
}

Bytes set_session_version_request(std::uint16_t sequence, std::uint32_t session_id, const S7pValue& version) {
  Bytes out;
  S7pRequestHeader::encode(out, S7pFunction::SetMultiVariables, sequence, session_id, 0x34);
  // The body opens with the session id here, where set_variables_request writes 0.
  core::WireWriter(out).u32be(session_id);
  // One item with one address field: the address is the single number kServerSessionVersion, not a
  // full item address. The 1 after it numbers the value.
  put_vlq(out, 1);
  put_vlq(out, 1);
  put_vlq(out, kServerSessionVersion);
  put_vlq(out, 1);
  encode_value(out, version);
  out.push_back(0x00);
  encode_object_qualifier(out);
  core::WireWriter(out).u32be(0);
  return out;
}

// All addresses precede all values, and a value belongs to the address at the same position.
Bytes set_variables_request(std::uint16_t sequence, std::uint32_t session_id, std::uint32_t integrity_id,
                            std::span<const WriteEntry> items) {
  Bytes out;
  S7pRequestHeader::encode(out, S7pFunction::SetMultiVariables, sequence, session_id, 0x34);
  core::WireWriter(out).u32be(0);
  put_vlq(out, static_cast<std::uint32_t>(items.size()));
  std::uint32_t fields = 0;
  // The total must be known before the first address is written: items with one and two lids give
  // 5 + 6 = 11.
  for (const auto& item : items) fields += address_field_count(item.address);
  put_vlq(out, fields);
  for (const auto& item : items) encode_item_address(out, item.address);
  std::uint32_t number = 1;
  for (const auto& item : items) {
    put_vlq(out, number++);
    encode_value(out, item.value);
  }
  out.push_back(0x00);
  encode_object_qualifier(out);
  put_vlq(out, integrity_id);
  core::WireWriter(out).u32be(0);
  return out;
}

Bytes get_variables_request(std::uint16_t sequence, std::uint32_t session_id, std::uint32_t integrity_id,
                            std::span<const S7pItemAddress> addresses) {
  Bytes out;
  S7pRequestHeader::encode(out, S7pFunction::GetMultiVariables, sequence, session_id, 0x34);
  core::WireWriter(out).u32be(0);
  put_vlq(out, static_cast<std::uint32_t>(addresses.size()));
  std::uint32_t fields = 0;
  for (const auto& a : addresses) fields += address_field_count(a);
  put_vlq(out, fields);
  // Addresses go out without numbers, while the response names its items by number.
  for (const auto& a : addresses) encode_item_address(out, a);
  encode_object_qualifier(out);
  put_vlq(out, integrity_id);
  core::WireWriter(out).u32be(0);
  return out;
}

// A nonzero return value does not fail the parse, here or in the two parsers below; it is stored
// for the caller to judge.
std::expected<CreateObjectResponse, S7pError> parse_create_object_response(std::span<const std::uint8_t> pdu) {
  S7pBuffer in(pdu);
  CreateObjectResponse r;
  auto rv = parse_head_and_return(in, r.head);
  if (!rv) return std::unexpected(rv.error());
  r.return_value = *rv;
  auto count = in.get_u8();
  if (!count) return std::unexpected(count.error());
  for (std::uint8_t i = 0; i < *count; ++i) {
    auto id = in.get_vlq_u32();
    if (!id) return std::unexpected(id.error());
    r.object_ids.push_back(*id);
  }
  // Read here because decode_object starts after the tag.
  auto tag = in.get_u8();
  if (!tag) return std::unexpected(tag.error());
  if (*tag != kStartOfObject)
    return std::unexpected(S7pError::protocol(fmt::format("expected StartOfObject (0xA1), got 0x{:02x}", *tag)));
  auto object = decode_object(in);
  if (!object) return std::unexpected(object.error());
  r.object = std::move(*object);
  return r;
}

std::expected<SetVariablesResponse, S7pError> parse_set_variables_response(std::span<const std::uint8_t> pdu) {
  S7pBuffer in(pdu);
  SetVariablesResponse r;
  auto rv = parse_head_and_return(in, r.head);
  if (!rv) return std::unexpected(rv.error());
  r.return_value = *rv;
  auto errors = parse_item_errors(in);
  if (!errors) return std::unexpected(errors.error());
  r.errors = std::move(*errors);
  // Comes after the list's closing 0, so it can be found only once the errors have been read.
  auto integrity = in.get_vlq_u32();
  if (!integrity) return std::unexpected(integrity.error());
  r.integrity_id = *integrity;
  return r;
}

// Values and errors are two lists, each with its own closing 0. For three items, 1, value, 3,
// value, 0 followed by 2, code, 0 means that item 2 failed. Numbers are not compared with the
// request, and an item may be in neither list.
std::expected<GetVariablesResponse, S7pError> parse_get_variables_response(std::span<const std::uint8_t> pdu) {
  S7pBuffer in(pdu);
  GetVariablesResponse r;
  auto rv = parse_head_and_return(in, r.head);
  if (!rv) return std::unexpected(rv.error());
  r.return_value = *rv;
  for (;;) {
    auto item = in.get_vlq_u32();
    if (!item) return std::unexpected(item.error());
    if (*item == 0) break;
    auto value = decode_value(in);
    if (!value) return std::unexpected(value.error());
    r.values.emplace_back(*item, std::move(*value));
  }
  auto errors = parse_item_errors(in);
  if (!errors) return std::unexpected(errors.error());
  r.errors = std::move(*errors);
  auto integrity = in.get_vlq_u32();
  if (!integrity) return std::unexpected(integrity.error());
  r.integrity_id = *integrity;
  return r;
}

}  // namespace korvidane::io::siemens_plus
