/*
 * Builds the ordered list of decoders and answers lookups by id. A lookup first turns a short
 * alias such as "int" into a full id for the wanted byte order, then scans a flat index of ids
 * drawn from the shared list. List and index are each built on first use and kept, so the pointers
 * handed out stay owned here. A JSON helper for decoded values sits beside this.
 */
#include <array>
#include <utility>

#include "core/decoder.hpp"
#include "core/decoder_kinds.hpp"
#include "core/json.hpp"

namespace korvidane::core {

// Leaves out untouched when the bytes do not decode, so a caller may read it only after true.
bool MemDecoder::decode_json(std::span<const std::uint8_t> bytes, JsonValue& out) const {
  std::optional<DecodedValue> decoded = decode(bytes);
  if (!decoded) return false;
  assign_json(out, decoded_to_json(*decoded));
  return true;
}
namespace {

// Both columns hold the same id where the byte order has no bearing or is already part of the
// name.
struct Alias {
  std::string_view name;
  std::string_view little;
  std::string_view big;
};

// Checked in this order; the first exact match wins.
constexpr std::array<Alias, 22> kAliases{{
    {"bool", "Bool", "Bool"},
    {"byte", "UInt8", "UInt8"},
    {"sbyte", "Int8", "Int8"},
    {"decimal", "Decimal", "Decimal"},
    {"string", "UTF-8", "UTF-8"},
    {"char", "UInt16 LittleEndian", "UInt16 BigEndian"},
    {"short", "Int16 LittleEndian", "Int16 BigEndian"},
    {"ushort", "UInt16 LittleEndian", "UInt16 BigEndian"},
    {"int", "Int32 LittleEndian", "Int32 BigEndian"},
    {"uint", "UInt32 LittleEndian", "UInt32 BigEndian"},
    {"long", "Int64 LittleEndian", "Int64 BigEndian"},
    {"ulong", "UInt64 LittleEndian", "UInt64 BigEndian"},
    {"float", "Single LittleEndian", "Single BigEndian"},
    {"double", "Double LittleEndian", "Double BigEndian"},
    {"Int16LittleEndian", "Int16 LittleEndian", "Int16 LittleEndian"},
    {"Int16BigEndian", "Int16 BigEndian", "Int16 BigEndian"},
    {"UInt16LittleEndian", "UInt16 LittleEndian", "UInt16 LittleEndian"},
    {"UInt16BigEndian", "UInt16 BigEndian", "UInt16 BigEndian"},
    {"Int32LittleEndian", "Int32 LittleEndian", "Int32 LittleEndian"},
    {"Int32BigEndian", "Int32 BigEndian", "Int32 BigEndian"},
    {"UInt32LittleEndian", "UInt32 LittleEndian", "UInt32 LittleEndian"},
    {"UInt32BigEndian", "UInt32 BigEndian", "UInt32 BigEndian"},
}};

}  // namespace

// Each call creates a fresh set of decoders, separate from the shared one. The order of the
// appends is the order of the list.
DecoderList default_decoders() {
  DecoderList list;
  list.reserve(45);
  detail::append_fixed_decoders_up_to_uint128(list);
  list.push_back(detail::make_guid_decoder());
  list.push_back(detail::make_bcd128_decoder());
  detail::append_variable_decoders(list);
  return list;
}

const DecoderList& registry() {
  // Built once under the thread-safe static initialisation and deliberately
  // never destroyed, so lookups stay valid during process shutdown.
  static const DecoderList* const list = new DecoderList(default_decoders());
  return *list;
}

// The match is exact, case included: "int" with Endian::Big gives "Int32 BigEndian". Text that is
// no alias comes back as the caller's own view, so it lives only as long as the caller's text.
std::string_view resolve_id_endian(std::string_view id, Endian endian) noexcept {
  for (const Alias& alias : kAliases)
    if (alias.name == id) return endian == Endian::Little ? alias.little : alias.big;
  return id;
}

namespace {

// The ids beside their decoders, so that a lookup compares texts without a
// virtual call per entry.
struct IdIndex {
  // This size caps what can be found: a decoder past the 45th place would be left out of the index
  // without an error, so raise it when the list grows.
  std::array<std::pair<std::string_view, const MemDecoder*>, 45> entries{};
  std::size_t count = 0;
};

// The pointers borrow from the shared list, which is const and outlives them.
const IdIndex& id_index() {
  static const IdIndex index = [] {
    IdIndex built;
    for (const auto& decoder : registry())
      if (built.count < built.entries.size()) built.entries[built.count++] = {decoder->id(), decoder.get()};
    return built;
  }();
  return index;
}

}  // namespace

// Returns null for an unknown id. The caller must not delete the result.
const MemDecoder* decoder_by_id_cached_endian(std::string_view id, Endian endian) {
  const std::string_view resolved = resolve_id_endian(id, endian);
  const IdIndex& index = id_index();
  for (std::size_t i = 0; i < index.count; ++i)
    if (index.entries[i].first == resolved) return index.entries[i].second;
  return nullptr;
}

const MemDecoder* decoder_by_id_cached(std::string_view id) { return decoder_by_id_cached_endian(id, Endian::Little); }

}  // namespace korvidane::core
