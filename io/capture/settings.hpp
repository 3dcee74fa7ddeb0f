#pragma once
// The Capture driver's settings: message layout, framing patterns, the grabber grid
// and the key mapping, read from a connection's settings object; and the session's
// variables with their capture keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/setting.hpp"
#include "core/variable.hpp"

namespace korvidane::io::capture {

enum class CaptureFormat : std::uint8_t { RawText, Csv, Tsv, Json, Xml, Ini, Yaml, RegExSplit };

// The eight names in index order, as the settings store them.
const std::vector<std::string>& capture_format_names();
// The variant a name stands for exactly; none for any other text.
std::optional<CaptureFormat> capture_format_from_name(std::string_view name);

enum class SelectionPart : std::uint8_t { Key, Value, Constant };

struct GrabberSelection {
  bool isEnabled = false;
  SelectionPart part = SelectionPart::Value;
  std::uint32_t line = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

struct GrabberItem {
  std::string grabber;
  bool useMapping = false;
  std::string mapPrefix;
  std::string key;
  std::string value;
  std::uint32_t linesSkip = 0;
  std::uint32_t linesTake = 0;
  std::uint32_t linesNth = 0;
  std::vector<GrabberSelection> selections;
};

struct CaptureGridData {
  bool autoAccept = false;
  std::vector<GrabberItem> items;
};

struct KeyStringValue {
  std::string key;
  std::string value;
};

// Readers of the records, object or positional array form; none when anything
// inside does not read.
std::optional<GrabberSelection> grabber_selection_from_json(const core::JsonValue& v);
std::optional<GrabberItem> grabber_item_from_json(const core::JsonValue& v);
std::optional<CaptureGridData> capture_grid_from_json(const core::JsonValue& v);
std::optional<std::vector<KeyStringValue>> key_mapping_from_json(const core::JsonValue& v);

// Each key of the settings form and its default, declared once for the
// descriptor, the reader and a new connection's settings.
inline constexpr core::Setting<const char*> kFormat{"format", "RawText"};
inline constexpr core::Setting<bool> kHasColumnNames{"hasColumnNames", false};
inline constexpr core::Setting<const char*> kSplitRegex{"splitRegex", ";"};
inline constexpr core::Setting<const char*> kEndRegex{"endRegex", ""};
inline constexpr core::Setting<bool> kStream{"stream", true};

struct CaptureSettings {
  CaptureFormat format = CaptureFormat::RawText;  // kFormat's default, parsed
  bool hasColumnNames = kHasColumnNames.default_value;
  std::string splitRegex = kSplitRegex.default_value;
  std::string endRegex = kEndRegex.default_value;
  bool stream = kStream.default_value;
  CaptureGridData gridData;
  std::vector<KeyStringValue> keyMapping;
};

// Never fails: a setting that does not read takes its default.
CaptureSettings read_capture_settings(const core::JsonValue& settings);

struct CaptureVariable {
  std::string name;
  std::string key;  // the trimmed CaptureKey, or the name when that is blank
};

std::vector<CaptureVariable> capture_variables(const std::vector<core::Variable>& variables);

}  // namespace korvidane::io::capture
