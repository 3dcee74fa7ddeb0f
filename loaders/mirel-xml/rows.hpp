#pragma once
// What both Mirel loaders share over a read project: machines, points, language
// texts, block-algorithm parameters and the variables made from them, and the
// warnings for values that cannot become an address.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/loader.hpp"
#include "core/variable.hpp"
#include "loaders/mirel-xml/project.hpp"

namespace korvidane::loaders::mirel {

inline constexpr std::string_view kModiconConfig = "Harth.Tessel.Modicon.Config";
inline constexpr std::string_view kSimConfig = "Harth.Tessel.Sim.Config";
inline constexpr std::string_view kPntConfig = "Harth.Tessel.Pnt.Config";

// The largest register or data-block address the drivers can reach.
inline constexpr std::uint32_t kMaxAddress = 65535;

// Values skipped while making variables, with where they stand.
class Warnings {
 public:
  void add(std::string_view data_set, std::string row, std::string_view column, std::string_view value,
           std::string_view problem);
  bool empty() const noexcept { return list_.empty(); }
  // [{"dataSet","row","column","value","problem"}, …] in the order found.
  core::JsonValue to_json() const;

 private:
  struct Entry {
    std::string data_set, row, column, value, problem;
  };
  std::vector<Entry> list_;
};

// A row as warnings name it: its element and its Designation.
std::string row_label(const pugi::xml_node& row, std::string_view key_column = "Designation");

// A numeric column: 0 when missing or empty; none (and a warning) when the
// text is not an unsigned 32-bit decimal.
std::optional<std::uint32_t> column_u32(const pugi::xml_node& row, std::string_view column, std::string_view data_set,
                                        Warnings& warnings);

// The number as its 32-bit pattern in signed decimal, as variable parameters hold it.
std::string number_text(std::uint32_t value);

std::vector<core::VarMachineDto> list_machines(const MirelProject& project, std::string_view data_set,
                                               std::string_view row);
std::vector<std::string> list_points(const MirelProject& project, std::string_view data_set, std::string_view row,
                                     const core::VarMachineDto& machine);

// Designation → LanguageText and "<data set>::<Designation>" → LanguageText over
// every "Language" row; data sets in reading order, the last row of a key wins.
std::map<std::string, std::string, std::less<>> language_texts(const MirelProject& project);

struct BlockParam {
  std::string point;
  std::string key;
  std::string name;
  std::string unit;
  std::string grouping;
  std::uint32_t offset = 0;
  std::uint32_t bit = 0;
  std::uint32_t type_code = 0;
  std::uint32_t size = 0;
  std::uint32_t write_access = 0;
  std::uint32_t format = 0;
  std::uint32_t sort_order = 0;
};

// The block-algorithm parameters of the selected points for `io_system`
// ("Modicon" or "SIM"), entity by entity in row order.
std::vector<BlockParam> collect_block_params(const MirelProject& project, std::string_view io_system,
                                             const std::vector<std::string>& selected, Warnings& warnings);

struct DecoderType {
  std::string name;
  std::uint32_t size_in_bits = 0;
};

enum class WordOrder { LittleEndian, BigEndian };

// The decoder for a parameter's type code and size in bits. The byte order is
// the driver's: the Modbus image holds registers low byte first, S7 memory is
// big-endian.
DecoderType param_decoder_type(std::uint32_t type_code, std::uint32_t size, WordOrder order);

// "<point>.<key>" with the caller's address keys plus Gt, Sort, Unit, Decimals.
core::VariableDef param_variable(const BlockParam& param, core::VariableParameters address, WordOrder order);

// The metadata both loaders answer: the machine's host name when it has one,
// and the warnings when there are any.
core::JsonValue result_metadata(const core::VarMachineDto& machine, const Warnings& warnings);

}  // namespace korvidane::loaders::mirel
