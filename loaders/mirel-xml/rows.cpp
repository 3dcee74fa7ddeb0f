/*
 * Turns the rows of a parsed project into machines, point names and block parameters, and block
 * parameters into variables. collect_block_params does the main work by following ids from the
 * selected points to the parameters of their blocks; param_variable then makes a variable of one
 * parameter, with its type from param_decoder_type. A number that cannot be read does not stop the
 * load: it is noted in the caller's Warnings, which result_metadata puts into the result.
 */
#include "loaders/mirel-xml/rows.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

namespace korvidane::loaders::mirel {

void Warnings::add(std::string_view data_set, std::string row, std::string_view column, std::string_view value,
                   std::string_view problem) {
  list_.push_back(
      Entry{std::string(data_set), std::move(row), std::string(column), std::string(value), std::string(problem)});
}

core::JsonValue Warnings::to_json() const {
  core::JsonValue out = core::JsonValue::array();
  for (const auto& e : list_)
    out.push_back(core::JsonValue{
        {"dataSet", e.data_set}, {"row", e.row}, {"column", e.column}, {"value", e.value}, {"problem", e.problem}});
  return out;
}

std::string row_label(const pugi::xml_node& row, std::string_view key_column) {
  return fmt::format("{} \"{}\"", row.name(), xml_child_text(row, key_column));
}

// A blank or missing column counts as 0 without a warning; none means a warning was added.
std::optional<std::uint32_t> column_u32(const pugi::xml_node& row, std::string_view column, std::string_view data_set,
                                        Warnings& warnings) {
  std::string text = xml_child_text(row, column);
  if (text.empty()) return 0u;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12a" would pass as 12 without the
  // check on end. "-1" fails as not unsigned, 4294967296 as out of range.
  if (ec == std::errc() && end == text.data() + text.size()) return value;
  warnings.add(data_set, row_label(row), column, text,
               ec == std::errc::result_out_of_range ? "number out of range" : "not an unsigned number");
  return std::nullopt;
}

// Prints the 32 bits as a signed number: 4294967295 becomes "-1", while values up to 2147483647
// are unchanged.
std::string number_text(std::uint32_t value) { return std::to_string(static_cast<std::int32_t>(value)); }

std::vector<core::VarMachineDto> list_machines(const MirelProject& project, std::string_view data_set,
                                               std::string_view row) {
  std::vector<core::VarMachineDto> out;
  for (const auto& r : project_rows(project, data_set, row))
    out.push_back(core::VarMachineDto{xml_child_text(r, "Designation"), xml_child_text(r, "IPAddressA"), {}});
  // The list is never empty. list_points takes the name "None" as no filter, so points can still
  // be listed when the export has no machine rows.
  if (out.empty()) out.push_back(core::VarMachineDto{"None", "localhost", {}});
  return out;
}

std::vector<std::string> list_points(const MirelProject& project, std::string_view data_set, std::string_view row,
                                     const core::VarMachineDto& machine) {
  std::vector<std::string> out;
  bool every = machine.name == "None";
  for (const auto& r : project_rows(project, data_set, row))
    if (every || xml_child_text(r, "PLC") == machine.name) out.push_back(xml_child_text(r, "Designation"));
  // Byte order, not file order; points with the same designation all stay in the list.
  std::sort(out.begin(), out.end());
  return out;
}

// Files each text under "root::id" and under the bare id. If roots A and B both have id 5, "A::5"
// and "B::5" keep their own text, while "5" holds the one read last.
std::map<std::string, std::string, std::less<>> language_texts(const MirelProject& project) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& root : project.all_roots()) {
    for (pugi::xml_node row : root.children("Language")) {
      std::string id = xml_child_text(row, "Designation");
      // An empty key would otherwise match every parameter whose name id is blank.
      if (id.empty()) continue;
      std::string text = xml_child_text(row, "LanguageText");
      // Has to come before the next line, which moves both id and text away.
      out[fmt::format("{}::{}", root.name(), id)] = text;
      out[std::move(id)] = std::move(text);
    }
  }
  return out;
}

// Follows Entity.PointTypeId to a PointType, its BlockAlgId to a BlockAlgo, and takes that block's
// parameters. A point whose chain breaks at either step is left out without a warning. Results
// follow the order of the Entity rows, not that of the selection.
std::vector<BlockParam> collect_block_params(const MirelProject& project, std::string_view io_system,
                                             const std::vector<std::string>& selected, Warnings& warnings) {
  std::set<std::string, std::less<>> wanted(selected.begin(), selected.end());
  struct Entity {
    std::string designation, point_type;
  };
  std::vector<Entity> entities;
  std::set<std::string, std::less<>> type_ids;
  for (const auto& row : project_rows(project, kPntConfig, "Entity")) {
    std::string d = xml_child_text(row, "Designation");
    if (!wanted.contains(d)) continue;
    std::string t = xml_child_text(row, "PointTypeId");
    type_ids.insert(t);
    entities.push_back(Entity{std::move(d), std::move(t)});
  }
  if (entities.empty()) return {};

  std::vector<std::pair<std::string, std::string>> point_types;  // Designation, BlockAlgId
  for (const auto& row : project_rows(project, kPntConfig, "PointType")) {
    std::string d = xml_child_text(row, "Designation");
    if (type_ids.contains(d)) point_types.emplace_back(std::move(d), xml_child_text(row, "BlockAlgId"));
  }
  // BlockAlgId is compared with name and version run together: "PID" and "2" match "PID2". If two
  // rows give the same key, the first is used.
  std::vector<std::pair<std::string, pugi::xml_node>> algos;  // Name+Version, row
  for (const auto& row : project_rows(project, kPntConfig, "BlockAlgo"))
    algos.emplace_back(xml_child_text(row, "Name") + xml_child_text(row, "Version"), row);

  auto texts = language_texts(project);
  // Null when the id has no text. The pointer leads into texts, which is not changed after this.
  auto text_of = [&](const std::string& id) -> const std::string* {
    auto it = texts.find(id);
    return it == texts.end() ? nullptr : &it->second;
  };

  std::vector<BlockParam> out;
  for (const auto& entity : entities) {
    auto pt = std::find_if(point_types.begin(), point_types.end(),
                           [&](const auto& p) { return p.first == entity.point_type; });
    if (pt == point_types.end()) continue;
    auto algo = std::find_if(algos.begin(), algos.end(), [&](const auto& a) { return a.first == pt->second; });
    if (algo == algos.end()) continue;
    for (pugi::xml_node prm : algo->second.children("BlockAlgoParameter")) {
      BlockParam p;
      // Names the point as well, because the same parameter row is read again for each point that
      // uses the block.
      std::string label = fmt::format("BlockAlgoParameter \"{}\" of BlockAlgo \"{}\" for point \"{}\"",
                                      xml_child_text(prm, "ParameterKey"), algo->first, entity.designation);
      // Same rules as column_u32, but warns under the label above and reports success apart from
      // the value, so that results can be combined.
      auto number = [&](const pugi::xml_node& row, std::string_view column, std::uint32_t& out_value) {
        std::string text = xml_child_text(row, column);
        if (text.empty()) {
          out_value = 0;
          return true;
        }
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out_value);
        if (ec == std::errc() && end == text.data() + text.size()) return true;
        warnings.add(kPntConfig, label, column, text,
                     ec == std::errc::result_out_of_range ? "number out of range" : "not an unsigned number");
        return false;
      };
      bool has_address = false;
      pugi::xml_node address;
      for (pugi::xml_node a : prm.children("BlockAlgoAddress")) {
        has_address = true;
        if (xml_child_text(a, "IoSystem") == io_system) {
          address = a;
          break;
        }
      }
      // A parameter with addresses, but none for this io_system, is skipped. One with no address
      // at all is kept, and its offset and bit are not read.
      if (has_address && !address) continue;
      // A plain & reads every column even after a failure, so each bad one gets its own warning;
      // && would stop at the first.
      bool ok = number(prm, "Type", p.type_code) & number(prm, "Size", p.size) &
                number(prm, "WriteAccess", p.write_access) & number(prm, "Format", p.format) &
                number(prm, "SortOrderNo", p.sort_order);
      if (address) ok = number(address, "ReadOffset", p.offset) & number(address, "ReadBitNo", p.bit) & ok;
      // One bad number drops this parameter only; the rest of the block is still read.
      if (!ok) continue;
      p.point = entity.designation;
      p.key = xml_child_text(prm, "ParameterKey");
      p.grouping = xml_child_text(prm, "GroupingText");
      if (const auto* t = text_of(xml_child_text(prm, "ParameterNameId"))) p.name = *t;
      std::string unit_id = xml_child_text(prm, "UnitId");
      // An id without a text is used as the unit itself, whereas a name without a text is simply
      // not set.
      if (const auto* t = text_of(unit_id))
        p.unit = *t;
      else
        p.unit = unit_id;
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Chooses a decoder from type code and bit size; code 1 with 16 bits in big-endian order gives
// "Int16 BigEndian". Bool, UInt8 and UTF-8 carry no byte order suffix. A size its case does not
// list breaks out to the fallback at the end.
DecoderType param_decoder_type(std::uint32_t code, std::uint32_t size, WordOrder order) {
  const char* suffix = order == WordOrder::BigEndian ? " BigEndian" : " LittleEndian";
  auto sized = [&](const char* kind, std::uint32_t bits) { return DecoderType{std::string(kind) + suffix, bits}; };
  switch (code) {
    case 1:
      if (size == 1) return {"Bool", 1};
      if (size == 16) return sized("Int16", 16);
      if (size == 32) return sized("Int32", 32);
      break;
    case 2:
    case 3:
      if (size == 1) return {"Bool", 1};
      if (size == 16) return sized("UInt16", 16);
      if (size == 32) return sized("UInt32", 32);
      break;
    // Any size but 64, 0 included, is taken as a 32-bit Single.
    case 4: return size == 64 ? sized("Double", 64) : sized("Single", 32);
    // The size is multiplied by 8 here, so 20 gives 160 bits.
    case 8: return {"UTF-8", 8 * size};
    case 10: return {"Bool", 1};
    case 11:
    case 12:
      if (size == 8) return {"UInt8", 8};
      break;
    case 13:
      if (size == 1) return {"Bool", 1};
      if (size == 16) return sized("Int16", 16);
      break;
    case 14:
      if (size == 1) return {"Bool", 1};
      if (size == 16) return sized("UInt16", 16);
      break;
    case 15:
      if (size == 32) return sized("Int32", 32);
      break;
    case 16:
      if (size == 32) return sized("UInt32", 32);
      break;
    default: break;
  }
  // The fallback keeps the given size: code 11 with 16 gives UInt16 with 16 bits. A size above
  // 2147483647 is negative as a signed number and becomes 0.
  return sized("UInt16", static_cast<std::int32_t>(size) > 0 ? size : 0);
}

core::VariableDef param_variable(const BlockParam& param, core::VariableParameters address, WordOrder order) {
  auto type = param_decoder_type(param.type_code, param.size, order);
  core::VariableDef v;
  v.name = fmt::format("{}.{}", param.point, param.key);
  v.type_name = std::move(type.name);
  v.size_in_bits = type.size_in_bits;
  v.write = param.write_access != 0;
  v.comment = param.name;
  v.parameters = std::move(address);
  // Set after the address is moved in, so these four keys replace any of the same name that the
  // caller passed.
  v.parameters["Gt"] = param.grouping;
  v.parameters["Sort"] = number_text(param.sort_order);
  v.parameters["Unit"] = param.unit;
  v.parameters["Decimals"] = number_text(param.format);
  return v;
}

// Keys appear only when there is something to tell; with no hostname and no warnings the object
// stays empty.
core::JsonValue result_metadata(const core::VarMachineDto& machine, const Warnings& warnings) {
  core::JsonValue out = core::JsonValue::object();
  if (!machine.hostname.empty()) out["commNetHostname"] = machine.hostname;
  if (!warnings.empty()) out["warnings"] = warnings.to_json();
  return out;
}

}  // namespace korvidane::loaders::mirel
