/*
 * Turns data-table address text such as "T4:0.ACC" into a file type, file number, byte offset and
 * bit, and maps file types to their letters, codes and element sizes. parse_abx_variables applies
 * parse_abx_address to a variable list; that function hands the text to parse_address_text and
 * then adds the variable's own name, type and size. Two constant tables drive the lookups and
 * there is no mutable shared state, so the functions can be called in any order.
 */
#include "io/abx/address.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/decoder_rules.hpp"
#include "core/split.hpp"

namespace korvidane::io::abx {

namespace {

struct FileTypeInfo {
  std::string_view letters;
  std::uint8_t code;
  std::uint32_t element_size;
};

// Rows must stay in the order of PcccFileType: info() indexes this table with the enum value, and
// file_type_from_code and parse_address_text cast a row index back to the enum. A row out of place
// would give a type the wrong code and element size without any error.
constexpr std::array<FileTypeInfo, kFileTypeCount> kFileTypes{{
    {"O", 0x8B, 2},
    {"I", 0x8C, 2},
    {"S", 0x84, 2},
    {"B", 0x85, 2},
    {"T", 0x86, 6},
    {"C", 0x87, 6},
    {"R", 0x88, 6},
    {"N", 0x89, 2},
    {"F", 0x8A, 4},
    {"ST", 0x8D, 84},
    {"A", 0x8E, 2},
    {"L", 0x91, 4},
}};

const FileTypeInfo& info(PcccFileType t) { return kFileTypes[static_cast<std::size_t>(t)]; }

// Plain comparisons do not depend on the locale and are defined for negative char values, which
// std::isspace is not.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// An unsigned decimal number (a leading '+' allowed) no larger than `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  return core::parse_uint_text(trim(text), max);
}

// `word` counts 16-bit words from the start of the element. `bit` is empty when the mnemonic names
// a whole word.
struct Mnemonic {
  PcccFileType type;
  std::string_view text;
  std::uint8_t word;
  std::optional<std::uint8_t> bit;
};

// The same text can stand under several types, as "PRE" and "DN" do, so a lookup has to match type
// and text together.
constexpr std::array<Mnemonic, 22> kMnemonics{{
    {PcccFileType::T, "PRE", 1, {}}, {PcccFileType::T, "ACC", 2, {}}, {PcccFileType::T, "EN", 0, 15},
    {PcccFileType::T, "TT", 0, 14},  {PcccFileType::T, "DN", 0, 13},  {PcccFileType::C, "PRE", 1, {}},
    {PcccFileType::C, "ACC", 2, {}}, {PcccFileType::C, "CU", 0, 15},  {PcccFileType::C, "CD", 0, 14},
    {PcccFileType::C, "DN", 0, 13},  {PcccFileType::C, "OV", 0, 12},  {PcccFileType::C, "UN", 0, 11},
    {PcccFileType::R, "LEN", 1, {}}, {PcccFileType::R, "POS", 2, {}}, {PcccFileType::R, "EN", 0, 15},
    {PcccFileType::R, "EU", 0, 14},  {PcccFileType::R, "DN", 0, 13},  {PcccFileType::R, "EM", 0, 12},
    {PcccFileType::R, "ER", 0, 11},  {PcccFileType::R, "UL", 0, 10},  {PcccFileType::R, "IN", 0, 9},
    {PcccFileType::R, "FD", 0, 8},
}};

}  // namespace

std::string_view file_type_letters(PcccFileType type) { return info(type).letters; }
std::uint8_t file_type_code(PcccFileType type) { return info(type).code; }
std::uint32_t element_size(PcccFileType type) { return info(type).element_size; }

std::optional<PcccFileType> file_type_from_code(std::uint8_t code) {
  for (std::size_t i = 0; i < kFileTypes.size(); ++i)
    if (kFileTypes[i].code == code) return static_cast<PcccFileType>(i);
  return std::nullopt;
}

std::string file_label(PcccFileType type, std::uint16_t number) {
  return fmt::format("{}{}", file_type_letters(type), number);
}

std::optional<PlcFamily> parse_plc_family(std::string_view text) {
  std::string t(trim(text));
  for (char& c : t) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (t == "slc" || t == "slc500" || t == "slc5/05" || t == "slc505") return PlcFamily::Slc500;
  if (t == "micro" || t == "micrologix" || t == "ml") return PlcFamily::MicroLogix;
  if (t == "plc5" || t == "plc-5" || t == "plc5e") return PlcFamily::Plc5;
  return std::nullopt;
}

std::optional<DataTableAddress> parse_address_text(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  // "ST" has to be tried before the single letter. Otherwise "ST9:0" would be taken as type S with
  // the file number "T9", and be refused.
  std::string letters = (text.size() >= 2 && upper(text[0]) == 'S' && upper(text[1]) == 'T') ? upper(text.substr(0, 2))
                                                                                             : upper(text.substr(0, 1));
  std::optional<PcccFileType> type;
  for (std::size_t i = 0; i < kFileTypes.size(); ++i)
    if (kFileTypes[i].letters == letters) type = static_cast<PcccFileType>(i);
  if (!type) return std::nullopt;
  std::string_view rest = text.substr(letters.size());

  std::optional<std::uint64_t> explicit_bit;
  // The text is taken apart from the right: bit after '/', then sub-element after '.', then
  // element after ':'. "B3/20" thus leaves "B3" as the file part, with no element and bit 20.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    explicit_bit = parse_number(rest.substr(slash + 1), 0xFF);
    if (!explicit_bit) return std::nullopt;
    rest = rest.substr(0, slash);
  }
  std::optional<std::string_view> sub_text;
  if (auto dot = rest.find('.'); dot != std::string_view::npos) {
    sub_text = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
  }
  std::string_view file_text = rest;
  std::string_view element_text;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    file_text = rest.substr(0, colon);
    element_text = rest.substr(colon + 1);
  }

  DataTableAddress a;
  a.file_type = *type;
  if (trim(file_text).empty()) {
    // These three types may omit the file number and get their enum index instead, so "S:2" means
    // file 2, element 2. For other types, as in "N:0", a missing number makes the address invalid.
    if (*type != PcccFileType::O && *type != PcccFileType::I && *type != PcccFileType::S) return std::nullopt;
    a.file_number = static_cast<std::uint16_t>(*type);
  } else {
    auto n = parse_number(file_text, 0xFFFF);
    if (!n) return std::nullopt;
    a.file_number = static_cast<std::uint16_t>(*n);
  }
  std::uint64_t element = 0;
  // A missing element counts as element 0, which lets "B3/20" address a bit from the start of the
  // file.
  if (!trim(element_text).empty()) {
    auto n = parse_number(element_text, 0xFFFF);
    if (!n) return std::nullopt;
    element = *n;
  }
  std::uint64_t word = 0;
  std::optional<std::uint8_t> mnemonic_bit;
  if (sub_text) {
    // A number after the dot is a word index; text that is not a number up to 255 is looked up as
    // a mnemonic of this file type.
    if (auto n = parse_number(*sub_text, 0xFF)) {
      word = *n;
    } else {
      std::string m = upper(trim(*sub_text));
      const Mnemonic* found = nullptr;
      for (const Mnemonic& mn : kMnemonics)
        if (mn.type == *type && mn.text == m) found = &mn;
      if (!found) return std::nullopt;
      word = found->word;
      mnemonic_bit = found->bit;
    }
  }
  // A bit written after '/' takes precedence over the mnemonic's own, so "T4:0.DN/3" gives bit 3,
  // not 13.
  a.bit = explicit_bit ? static_cast<std::uint8_t>(*explicit_bit) : mnemonic_bit.value_or(0);
  // For "T4:2.ACC" this is 2 * 6 + 2 * 2 = 16 bytes from the start of the file.
  a.byte_offset = element * element_size(*type) + word * 2;
  return a;
}

std::expected<DataTableAddress, std::string> parse_abx_address(const core::Variable& var) {
  auto text = var.param("AbxAddress");
  if (!text) return std::unexpected(std::string("no AbxAddress parameter"));
  auto a = parse_address_text(*text);
  if (!a) return std::unexpected(fmt::format("AbxAddress '{}' is not a data-table address", *text));
  a->name = var.name;
  a->type_name = var.type_name;
  a->size_in_bits = var.size_in_bits;
  return std::move(*a);
}

std::vector<DataTableAddress> parse_abx_variables(const std::vector<core::Variable>& vars) {
  return core::addresses_keeping_left_out<DataTableAddress>(
      vars, [](const core::Variable& v) { return parse_abx_address(v); });
}

}  // namespace korvidane::io::abx
