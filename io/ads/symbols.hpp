#pragma once
// The controller's symbols: the uploaded symbol table, the elementary types a
// symbol can be polled as, its point (Inputs, Outputs, Other) and the variable
// it becomes. Shared by the online loader and the symbol file loader.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/variable.hpp"
#include "io/ads/client.hpp"

namespace korvidane::io::ads {

struct AdsSymbol {
  std::string name;
  std::string type_name;
  std::string comment;
  std::uint32_t group = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct AdsElementaryType {
  std::string_view type_name;  // the decoder's name
  std::uint32_t size_in_bits;
};

// The decoder and size of an IEC elementary type (trimmed, any case); none for
// every other type (structures, arrays, strings, TIME and the like).
std::optional<AdsElementaryType> ads_type_table(std::string_view iec_type);

// "Inputs" for groups 0xF020/0xF021, "Outputs" for 0xF030/0xF031, else "Other".
std::string_view ads_symbol_point(std::uint32_t group);

// The symbols of an uploaded table, in table order; a malformed entry ends the
// walk and keeps the symbols before it.
std::vector<AdsSymbol> parse_symbol_table(std::span<const std::uint8_t> table);

// The variables of the symbols under the selected points whose type is
// elementary, in symbol order.
std::vector<core::VariableDef> symbols_to_variables(const std::vector<AdsSymbol>& symbols,
                                                    const std::vector<std::string>& points);

// The largest symbol table an upload accepts.
inline constexpr std::uint32_t kMaxSymbolTable = 256u << 20;
inline constexpr std::uint32_t kUploadPiece = 65536;

// Reads the upload information and the symbol table over `client`: in one
// read below 64 KiB, in pieces from there on. Errors are
// "symbol upload failed: …".
boost::asio::awaitable<std::expected<core::Bytes, std::string>> upload_symbol_table(AdsClient& client);

}  // namespace korvidane::io::ads
