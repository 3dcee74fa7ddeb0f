/*
 * Turns a controller's symbol table into variables a connection can poll. upload_symbol_table
 * fetches the raw bytes, parse_symbol_table walks them entry by entry, and symbols_to_variables
 * keeps the symbols under the chosen points whose type ads_type_table knows. Both walks check each
 * entry's length before stepping over it, since the lengths come from the device. Nothing is kept
 * between calls, and the last step takes symbols from a file just as well.
 */
#include "io/ads/symbols.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace korvidane::io::ads {

namespace asio = boost::asio;

// The whole name must match a row after trimming and upper-casing: " int " gives the signed 16-bit
// decoder, while "STRING(80)" matches none.
std::optional<AdsElementaryType> ads_type_table(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string u(t);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string_view iec;
    AdsElementaryType type;
  };
  static constexpr Row kRows[] = {
      {"BOOL", {"Bool", 1}},
      {"BYTE", {"UInt8", 8}},
      {"USINT", {"UInt8", 8}},
      {"CHAR", {"UInt8", 8}},
      {"UINT8", {"UInt8", 8}},
      {"SINT", {"Int8", 8}},
      {"WORD", {"UInt16 LittleEndian", 16}},
      {"UINT", {"UInt16 LittleEndian", 16}},
      {"UINT16", {"UInt16 LittleEndian", 16}},
      {"INT", {"Int16 LittleEndian", 16}},
      {"INT16", {"Int16 LittleEndian", 16}},
      {"DWORD", {"UInt32 LittleEndian", 32}},
      {"UDINT", {"UInt32 LittleEndian", 32}},
      {"UINT32", {"UInt32 LittleEndian", 32}},
      {"DINT", {"Int32 LittleEndian", 32}},
      {"INT32", {"Int32 LittleEndian", 32}},
      {"LWORD", {"UInt64 LittleEndian", 64}},
      {"ULINT", {"UInt64 LittleEndian", 64}},
      {"UINT64", {"UInt64 LittleEndian", 64}},
      {"LINT", {"Int64 LittleEndian", 64}},
      {"INT64", {"Int64 LittleEndian", 64}},
      {"REAL", {"Single LittleEndian", 32}},
      {"LREAL", {"Double LittleEndian", 64}},
  };
  for (const Row& r : kRows) {
    if (r.iec == u) return r.type;
  }
  return std::nullopt;
}

std::string_view ads_symbol_point(std::uint32_t group) {
  if (group == 0xF020 || group == 0xF021) return "Inputs";
  if (group == 0xF030 || group == 0xF031) return "Outputs";
  return "Other";
}

namespace {

// Latin-1 bytes as UTF-8 text, up to `len` bytes or the first zero byte.
std::string latin1_text(std::span<const std::uint8_t> table, std::size_t at, std::size_t len) {
  std::string out;
  // Keeps the subtraction below from wrapping when an earlier text's length has pushed the start
  // past the table.
  if (at >= table.size()) return out;
  len = std::min(len, table.size() - at);
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t c = table[at + i];
    if (c == 0) break;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Latin-1 codes from 0x80 up take two UTF-8 bytes: 0xE4 becomes 0xC3 0xA4.
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Four 32-bit fields, 8 skipped bytes and three 16-bit lengths: 16 + 8 + 6.
constexpr std::size_t kEntryHead = 30;

}  // namespace

std::vector<AdsSymbol> parse_symbol_table(std::span<const std::uint8_t> table) {
  std::vector<AdsSymbol> out;
  std::size_t pos = 0;
  while (table.size() - pos >= kEntryHead) {
    core::WireReader head(table.subspan(pos, kEntryHead));
    const std::uint32_t len = head.u32le();
    // A zero length would repeat the same entry for ever, and one past the end would make the
    // loop's subtraction wrap.
    if (len < kEntryHead || len > table.size() - pos) break;
    AdsSymbol s;
    s.group = head.u32le();
    s.offset = head.u32le();
    s.size = head.u32le();
    head.skip(8);  // data type id and flags
    const std::size_t name_len = head.u16le();
    const std::size_t type_len = head.u16le();
    const std::size_t comment_len = head.u16le();
    // Each text is followed by one byte its length does not count: with name and type of 3 bytes,
    // the name is at 30, the type at 34 and the comment at 38 of the entry.
    const std::size_t name_at = pos + kEntryHead;
    s.name = latin1_text(table, name_at, name_len);
    s.type_name = latin1_text(table, name_at + name_len + 1, type_len);
    s.comment = latin1_text(table, name_at + name_len + type_len + 2, comment_len);
    out.push_back(std::move(s));
    // Steps by the entry's own length, so bytes after the comment are passed over.
    pos += len;
  }
  return out;
}

std::vector<core::VariableDef> symbols_to_variables(const std::vector<AdsSymbol>& symbols,
                                                    const std::vector<std::string>& points) {
  std::vector<core::VariableDef> out;
  for (const AdsSymbol& s : symbols) {
    const std::string_view point = ads_symbol_point(s.group);
    if (std::find(points.begin(), points.end(), point) == points.end()) continue;
    auto type = ads_type_table(s.type_name);
    if (!type) continue;
    core::VariableDef v;
    // Leading dots go, so ".bStart" is listed as "bStart".
    std::string_view name = s.name;
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    v.name = std::string(name);
    v.type_name = std::string(type->type_name);
    v.size_in_bits = type->size_in_bits;
    v.write = point == "Outputs";
    v.comment = s.comment;
    // The address is stored as decimal text: group 0x4020 becomes "16416".
    v.parameters["AdsIndexGroup"] = std::to_string(s.group);
    v.parameters["AdsIndexOffset"] = std::to_string(s.offset);
    out.push_back(std::move(v));
  }
  return out;
}

asio::awaitable<std::expected<core::Bytes, std::string>> upload_symbol_table(AdsClient& client) {
  auto failed = [](const AdsError& e) { return std::unexpected(fmt::format("symbol upload failed: {}", e.display())); };
  auto info = co_await client.read(kGroupUploadInfo, 0, 48);
  if (!info) co_return failed(info.error());
  // A short upload information leaves the missing fields 0.
  core::WireReader fields(*info);
  const std::uint32_t count = fields.u32le();
  const std::uint32_t length = fields.u32le();
  if (length == 0) co_return core::Bytes{};
  if (length > kMaxSymbolTable)
    co_return std::unexpected(fmt::format("symbol upload failed: symbol table of {} bytes above the limit of {} bytes",
                                          length, kMaxSymbolTable));
  if (length < kUploadPiece) {
    auto table = co_await client.read(kGroupSymbolTable, 0, length);
    if (!table) co_return failed(table.error());
    co_return std::move(*table);
  }
  // Larger tables come in pieces addressed by the index of their first symbol.
  // The buffer holds what has arrived, never more: the announced length only
  // bounds it, so a wrong upload information cannot make it large.
  core::Bytes buffer;
  std::uint32_t pos = 0;
  std::uint32_t index = 0;
  while (index < count && pos < length) {
    // Suppose the first piece ends at 65536 and its last entry runs from 65500 to 65580: pos stays
    // at 65500, the next piece starts with that entry, and the 36 bytes already held are dropped
    // first.
    const std::uint32_t start = pos;
    const std::uint32_t want = std::min(kUploadPiece, length - pos);
    // The top bit marks the offset as a symbol index: symbol 5 is asked for at 0x80000005.
    auto piece = co_await client.read(kGroupSymbolTable, 0x80000000u + index, want);
    if (!piece) co_return failed(piece.error());
    const std::size_t n = std::min<std::size_t>(length - pos, piece->size());
    // The piece starts at the first entry not yet whole; what came of it before goes.
    buffer.resize(start);
    buffer.insert(buffer.end(), piece->begin(), piece->begin() + static_cast<std::ptrdiff_t>(n));
    // Only whole entries count: one that runs past what this piece brought is
    // asked for again at the head of the next piece.
    const std::uint64_t received = buffer.size();
    bool malformed = false;
    while (index < count && received - pos >= 4) {
      // Read as signed so that lengths from 2^31 up are refused along with 0; the end is then
      // computed in 64 bits and cannot wrap.
      const auto entry = static_cast<std::int32_t>(core::WireReader(buffer).u32le_at(pos));
      const std::uint64_t end = static_cast<std::uint64_t>(pos) + static_cast<std::uint32_t>(entry);
      if (entry <= 0 || end > length) {
        malformed = true;  // the walk of the table stops here too
        break;
      }
      // An end past the announced table is malformed, one past the received bytes only incomplete.
      if (end > received) break;
      pos = static_cast<std::uint32_t>(end);
      ++index;
    }
    // What arrived is still returned; parse_symbol_table keeps the symbols before the bad entry.
    if (malformed) break;
    // Without one whole entry the same request would go out again unchanged, so an entry longer
    // than a piece or an empty reply ends the upload here.
    if (pos == start)
      co_return std::unexpected(
          fmt::format("symbol upload failed: the piece at symbol {} (byte {}) holds no whole entry", index, pos));
  }
  co_return buffer;
}

}  // namespace korvidane::io::ads
