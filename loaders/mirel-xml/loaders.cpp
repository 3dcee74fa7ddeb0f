/*
 * Turns the selected points of a loaded Mirel project into variable definitions for the Modbus and
 * Siemens drivers. The loader base keeps the current project behind a mutex, and its queries take
 * the pointer and work on that project without the lock. Both combine functions first collect the
 * block parameters and group them by point, then walk the selected ModiconPoint rows and emit
 * input, outputs and parameters in that order. Columns that cannot be used become warnings in the
 * result's metadata, so one bad row does not stop the load.
 */
#include "loaders/mirel-xml/loaders.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

namespace korvidane::loaders::mirel {

namespace {

// Duplicate selections collapse here. The transparent comparison permits lookups by string_view
// without building a string.
std::set<std::string, std::less<>> as_set(const std::vector<std::string>& points) {
  return {points.begin(), points.end()};
}

// The rows of `data_set`/`row` whose Designation was selected, in row order.
std::vector<pugi::xml_node> selected_rows(const MirelProject& project, std::string_view data_set, std::string_view row,
                                          const std::vector<std::string>& points) {
  auto wanted = as_set(points);
  std::vector<pugi::xml_node> out;
  for (const auto& r : project_rows(project, data_set, row))
    if (wanted.contains(xml_child_text(r, "Designation"))) out.push_back(r);
  return out;
}

// Ties the type text of a ModiconPoint column to the decoder name and size of the variable made
// from it.
struct RegisterType {
  std::string_view text;
  std::string_view decoder;
  std::uint32_t bits;
};

// The Modbus image holds each register low byte first and a value's first
// register as its least significant word, so the little-endian decoders read
// what a device stores there.
constexpr RegisterType kRegisterTypes[] = {
    {"HOLDINGREGMSW16", "UInt16 LittleEndian", 16},
    {"HOLDINGREGMSW32", "UInt32 LittleEndian", 32},
    {"HRVALANAREAL", "Single LittleEndian", 32},
};

// Takes the address as 64 bits so that a sum of base and offset arrives unwrapped and can be
// compared with the limit. The text is what the warning quotes, either the cell itself or the sum
// written out.
std::optional<std::uint32_t> checked_address(std::uint64_t value, std::string_view data_set, const pugi::xml_node& row,
                                             std::string_view column, std::string_view text, Warnings& warnings) {
  if (value <= kMaxAddress) return static_cast<std::uint32_t>(value);
  warnings.add(data_set, row_label(row), column, text,
               fmt::format("address {} is past the last address {}", value, kMaxAddress));
  return std::nullopt;
}

// The parameters of each point, in the order collected.
std::map<std::string, std::vector<const BlockParam*>, std::less<>> by_point(const std::vector<BlockParam>& params) {
  // The pointers refer to elements of params, so that vector must outlive the map and must not
  // grow while the map is in use.
  std::map<std::string, std::vector<const BlockParam*>, std::less<>> out;
  for (const auto& p : params) out[p.point].push_back(&p);
  return out;
}

}  // namespace

// Turns a register number counted from 1 into an offset counted from 0, ignoring characters that
// are not digits: "HR101" gives 101 and so offset 100. An empty text means offset 0, while a text
// without digits gives none.
std::optional<std::uint32_t> modicon_register_offset(std::string_view address) {
  if (address.empty()) return 0u;
  std::uint64_t number = 0;
  bool digits = false;
  for (char c : address) {
    if (c < '0' || c > '9') continue;
    digits = true;
    number = number * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so a long row of digits is refused before number can overflow. The
    // limit is one above kMaxAddress because one is subtracted at the end.
    if (number > kMaxAddress + 1ull) return std::nullopt;
  }
  if (!digits) return std::nullopt;
  // 0 and 1 both give offset 0; subtracting from 0 would wrap round.
  return static_cast<std::uint32_t>(number == 0 ? 0 : number - 1);
}

// Emits up to three single registers per row, plus either a single parameter register or the whole
// parameter block of the point.
core::LoadVariablesResult combine_modbus(const MirelProject& project, const core::VarMachineDto& machine,
                                         const std::vector<std::string>& points) {
  // Collecting the parameters and reading the rows add to the same warnings. collected must stay
  // alive beside params, which points into it.
  Warnings warnings;
  auto collected = collect_block_params(project, "Modicon", points, warnings);
  auto params = by_point(collected);
  core::LoadVariablesResult result;
  auto& vars = result.variables;

  // The register offset of an address column, or none with a warning.
  auto offset_of = [&](const pugi::xml_node& row, std::string_view column) -> std::optional<std::uint32_t> {
    std::string text = xml_child_text(row, column);
    auto offset = modicon_register_offset(text);
    if (!offset) warnings.add(kModiconConfig, row_label(row), column, text, "not a register address from 1 to 65536");
    return offset;
  };
  auto register_variable = [&](const pugi::xml_node& row, std::string_view type_column, std::string_view address_column,
                               std::string_view suffix) {
    std::string type = xml_child_text(row, type_column);
    auto known = std::find_if(std::begin(kRegisterTypes), std::end(kRegisterTypes),
                              [&](const RegisterType& t) { return t.text == type; });
    // A type outside the table is skipped without a warning, and before the address is read, so an
    // unused column with a stray address stays quiet.
    if (known == std::end(kRegisterTypes)) return;
    auto offset = offset_of(row, address_column);
    if (!offset) return;
    core::VariableDef v;
    v.name = xml_child_text(row, "Designation") + std::string(suffix);
    v.type_name = known->decoder;
    v.size_in_bits = known->bits;
    v.parameters = {{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", number_text(*offset)}, {"ModbusBit", "0"}};
    vars.push_back(std::move(v));
  };

  // The suffixes keep the variables of one point apart: a point P gives P, P_OUT1, P_OUT2 and
  // P_PRM.
  for (const auto& row : selected_rows(project, kModiconConfig, "ModiconPoint", points)) {
    register_variable(row, "InputType", "InpAddr", "");
    register_variable(row, "OutputType1", "OutAddr1", "_OUT1");
    register_variable(row, "OutputType2", "OutAddr2", "_OUT2");
    if (xml_child_text(row, "ParameterType") != "HRPARAMBLOCK") {
      register_variable(row, "ParameterType", "PrmAddr", "_PRM");
      continue;
    }
    auto mine = params.find(xml_child_text(row, "Designation"));
    // A block without collected parameters ends here, before its address is looked at.
    if (mine == params.end()) continue;
    auto base = offset_of(row, "PrmAddr");
    if (!base) continue;
    for (const BlockParam* pp : mine->second) {
      const BlockParam& p = *pp;
      // Shows both parts in a warning, for example "100 + 5", so that the reader can tell which
      // one is too large.
      std::string text = fmt::format("{} + {}", *base, p.offset);
      // The base is widened before the addition; a 32-bit sum could wrap to a small number and
      // pass the check.
      auto address = checked_address(std::uint64_t{*base} + p.offset, kModiconConfig, row, "PrmAddr", text, warnings);
      if (!address) continue;
      vars.push_back(param_variable(p,
                                    {{"ModbusArea", "HoldingRegister"},
                                     {"ModbusAddress", number_text(*address)},
                                     {"ModbusBit", number_text(p.bit)}},
                                    WordOrder::LittleEndian));
    }
  }
  // Built last, because the loops above may still add warnings.
  result.metadata = result_metadata(machine, warnings);
  return result;
}

// Follows the same plan as combine_modbus, but an address is a data block plus a word, and the
// variables are big-endian as S7 controllers store them.
core::LoadVariablesResult combine_siemens(const MirelProject& project, const core::VarMachineDto& machine,
                                          const std::vector<std::string>& points) {
  Warnings warnings;
  auto collected = collect_block_params(project, "SIM", points, warnings);
  auto params = by_point(collected);
  core::LoadVariablesResult result;
  auto& vars = result.variables;

  // A Block or Word column as an address, or none with a warning.
  auto address_of = [&](const pugi::xml_node& row, std::string_view column) -> std::optional<std::uint32_t> {
    auto n = column_u32(row, column, kModiconConfig, warnings);
    if (!n) return std::nullopt;
    return checked_address(*n, kModiconConfig, row, column, xml_child_text(row, column), warnings);
  };
  auto block_variable = [&](const pugi::xml_node& row, std::string_view type_column, std::string_view block_column,
                            std::string_view word_column, std::string_view bit_column, std::string_view suffix) {
    // The type is tested first, so the columns of other types are neither read nor warned about.
    if (xml_child_text(row, type_column) != "SIMS7DBMSW16") return;
    // Block, word and bit are all read before the test below, so a row with several bad columns
    // gets a warning for each of them.
    auto block = address_of(row, block_column);
    auto word = address_of(row, word_column);
    // Without a bit column the bit is 0, as for the single parameter, whose call passes an empty
    // column name.
    std::optional<std::uint32_t> bit = 0u;
    if (!bit_column.empty()) bit = column_u32(row, bit_column, kModiconConfig, warnings);
    if (!block || !word || !bit) return;
    core::VariableDef v;
    v.name = xml_child_text(row, "Designation") + std::string(suffix);
    v.type_name = "UInt16 BigEndian";
    v.size_in_bits = 16;
    v.parameters = {{"SiemensDataType", "DataBlock"},
                    {"SiemensDb", number_text(*block)},
                    {"SiemensAddress", number_text(*word)},
                    {"SiemensBit", number_text(*bit)}};
    vars.push_back(std::move(v));
  };

  for (const auto& row : selected_rows(project, kModiconConfig, "ModiconPoint", points)) {
    block_variable(row, "InputType", "InputBlock", "InputWord", "InputBit", "_INP");
    block_variable(row, "OutputType1", "OutputBlock1", "OutputWord1", "OutputBit1", "_OUT1");
    block_variable(row, "OutputType2", "OutputBlock2", "OutputWord2", "OutputBit2", "_OUT2");
    if (xml_child_text(row, "ParameterType") != "SIMS7DBBLOCK") {
      block_variable(row, "ParameterType", "ParameterBlock", "ParameterWord", "", "_PRM");
      continue;
    }
    auto found = params.find(xml_child_text(row, "Designation"));
    if (found == params.end()) continue;
    // Sorts a copy of the pointer list by offset and then bit, leaving the map and the parameters
    // as they are. Offset and bit pairs (2,0), (0,3), (0,1) come out as (0,1), (0,3), (2,0); equal
    // pairs keep the order collected.
    std::vector<const BlockParam*> mine = found->second;
    std::stable_sort(mine.begin(), mine.end(), [](const BlockParam* a, const BlockParam* b) {
      return std::pair(a->offset, a->bit) < std::pair(b->offset, b->bit);
    });
    auto block = address_of(row, "ParameterBlock");
    auto word = address_of(row, "ParameterWord");
    // Without block and word no parameter of this point can be placed, so the row is left, while a
    // sum past the limit below drops a single parameter.
    if (!block || !word) continue;
    for (const BlockParam* pp : mine) {
      const BlockParam& p = *pp;
      std::string text = fmt::format("{} + {}", *word, p.offset);
      auto address =
          checked_address(std::uint64_t{*word} + p.offset, kModiconConfig, row, "ParameterWord", text, warnings);
      if (!address) continue;
      vars.push_back(param_variable(p,
                                    {{"SiemensDataType", "DataBlock"},
                                     {"SiemensDb", number_text(*block)},
                                     {"SiemensAddress", number_text(*address)},
                                     {"SiemensBit", number_text(p.bit)}},
                                    WordOrder::BigEndian));
    }
  }
  result.metadata = result_metadata(machine, warnings);
  return result;
}

// Reads the file before taking the lock, so queries are not held up by a slow read. If reading
// fails, the project loaded earlier stays in use.
std::expected<void, std::string> MirelLoaderBase::set_file(const std::string& path) {
  auto read = read_mirel_project(path);
  if (!read) return std::unexpected(read.error());
  std::lock_guard lock(mutex_);
  project_ = std::move(*read);
  return {};
}

// Hands out a copy of the pointer, so the lock covers the copy and not the walk through the
// project.
std::expected<ProjectPtr, std::string> MirelLoaderBase::project() const {
  std::lock_guard lock(mutex_);
  if (!project_) return std::unexpected(std::string("no file loaded"));
  return project_;
}

boost::asio::awaitable<std::expected<std::vector<core::VarMachineDto>, std::string>> MirelLoaderBase::get_machines() {
  auto p = project();
  if (!p) co_return std::unexpected(p.error());
  co_return list_machines(**p, tables_.machines_set, tables_.machines_row);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> MirelLoaderBase::get_points(
    core::VarMachineDto machine) {
  auto p = project();
  if (!p) co_return std::unexpected(p.error());
  co_return list_points(**p, tables_.points_set, tables_.points_row, machine);
}

// p stays in the coroutine frame until combine has returned, so the whole result comes from one
// project even if set_file puts in another meanwhile.
boost::asio::awaitable<std::expected<core::LoadVariablesResult, std::string>> MirelLoaderBase::get_variables(
    core::VarMachineDto machine, std::vector<std::string> points) {
  auto p = project();
  if (!p) co_return std::unexpected(p.error());
  co_return combine(**p, machine, points);
}

}  // namespace korvidane::loaders::mirel
