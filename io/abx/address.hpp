#pragma once
// ABx data-table addresses: the file types with their PCCC codes and element
// sizes, the address grammar ("N7:0", "B3/20", "T4:0.ACC") and the controller
// family setting.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/variable.hpp"

namespace korvidane::io::abx {

// The order is the type's index: O, I and S default their file number to it.
enum class PcccFileType : std::uint8_t { O, I, S, B, T, C, R, N, F, ST, A, L };

inline constexpr std::size_t kFileTypeCount = 12;

std::string_view file_type_letters(PcccFileType type);
std::uint8_t file_type_code(PcccFileType type);
// Bytes of one element: 2, 4 (F, L), 6 (T, C, R) or 84 (ST).
std::uint32_t element_size(PcccFileType type);
std::optional<PcccFileType> file_type_from_code(std::uint8_t code);

// "N7", "ST9".
std::string file_label(PcccFileType type, std::uint16_t number);

enum class PlcFamily : std::uint8_t { Slc500, MicroLogix, Plc5 };

// Accepts the usual spellings ("SLC5/05", "ML", "PLC-5" ...); none for others.
std::optional<PlcFamily> parse_plc_family(std::string_view text);

struct DataTableAddress {
  std::string name;
  std::string type_name;
  PcccFileType file_type = PcccFileType::N;
  std::uint16_t file_number = 0;
  std::uint64_t byte_offset = 0;  // element * element size + word * 2
  std::uint32_t size_in_bits = 0;
  std::uint8_t bit = 0;  // counted from byte_offset; may exceed 7 (B3/20)
  // Why the variable cannot be addressed; empty when it can. Such a variable
  // stays in the session and reads "not polled".
  std::string left_out;
};

// The parsed text of an address, without the variable's own fields.
std::optional<DataTableAddress> parse_address_text(std::string_view text);

// Why not, when the variable has no "AbxAddress" or it does not parse.
std::expected<DataTableAddress, std::string> parse_abx_address(const core::Variable& var);

// Every variable in order; one that cannot be addressed carries the reason in
// `left_out`.
std::vector<DataTableAddress> parse_abx_variables(const std::vector<core::Variable>& vars);

}  // namespace korvidane::io::abx
