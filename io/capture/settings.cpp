#include "io/capture/settings.hpp"

#include <limits>

#include "io/capture/text.hpp"

namespace korvidane::io::capture {

using core::JsonValue;

const std::vector<std::string>& capture_format_names() {
  static const std::vector<std::string> names{"RawText", "Csv", "Tsv", "Json", "Xml", "Ini", "Yaml", "RegExSplit"};
  return names;
}

std::optional<CaptureFormat> capture_format_from_name(std::string_view name) {
  const auto& names = capture_format_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<CaptureFormat>(i);
  }
  return std::nullopt;
}

namespace {

// One field of a record: by name in an object, by position in an array; a missing
// field gives null (absent), which each reader turns into its default.
class Fields {
 public:
  Fields(const JsonValue& v, std::size_t arity) : v_(v), ok_(v.is_object() || (v.is_array() && v.size() == arity)) {}
  bool ok() const { return ok_; }
  const JsonValue* get(std::string_view name, std::size_t index) const {
    if (v_.is_array()) return &v_[index];
    auto it = v_.find(name);
    return it == v_.end() ? nullptr : &*it;
  }

 private:
  const JsonValue& v_;
  bool ok_;
};

bool read_bool(const JsonValue* v, bool& out) {
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool read_text(const JsonValue* v, std::string& out) {
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_u32(const JsonValue* v, std::uint32_t& out) {
  if (v == nullptr) return true;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  return false;
}

template <class T, class F>
bool read_list(const JsonValue* v, std::vector<T>& out, F&& read_one) {
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  for (const auto& e : *v) {
    auto one = read_one(e);
    if (!one) return false;
    out.push_back(std::move(*one));
  }
  return true;
}

}  // namespace

std::optional<GrabberSelection> grabber_selection_from_json(const JsonValue& v) {
  Fields f(v, 5);
  if (!f.ok()) return std::nullopt;
  GrabberSelection s;
  const auto* part = f.get("part", 1);
  if (part == nullptr || !part->is_string()) return std::nullopt;
  const auto p = part->get<std::string>();
  if (p == "Key") {
    s.part = SelectionPart::Key;
  } else if (p == "Value") {
    s.part = SelectionPart::Value;
  } else if (p == "Constant") {
    s.part = SelectionPart::Constant;
  } else {
    return std::nullopt;
  }
  if (!read_bool(f.get("isEnabled", 0), s.isEnabled) || !read_u32(f.get("line", 2), s.line) ||
      !read_u32(f.get("left", 3), s.left) || !read_u32(f.get("right", 4), s.right))
    return std::nullopt;
  return s;
}

std::optional<GrabberItem> grabber_item_from_json(const JsonValue& v) {
  Fields f(v, 9);
  if (!f.ok()) return std::nullopt;
  GrabberItem item;
  const auto* id = f.get("grabber", 0);
  if (id == nullptr || !read_text(id, item.grabber)) return std::nullopt;
  if (!read_bool(f.get("useMapping", 1), item.useMapping) || !read_text(f.get("mapPrefix", 2), item.mapPrefix) ||
      !read_text(f.get("key", 3), item.key) || !read_text(f.get("value", 4), item.value) ||
      !read_u32(f.get("linesSkip", 5), item.linesSkip) || !read_u32(f.get("linesTake", 6), item.linesTake) ||
      !read_u32(f.get("linesNth", 7), item.linesNth) ||
      !read_list(f.get("selections", 8), item.selections, grabber_selection_from_json))
    return std::nullopt;
  return item;
}

std::optional<CaptureGridData> capture_grid_from_json(const JsonValue& v) {
  Fields f(v, 2);
  if (!f.ok()) return std::nullopt;
  CaptureGridData grid;
  if (!read_bool(f.get("autoAccept", 0), grid.autoAccept) ||
      !read_list(f.get("items", 1), grid.items, grabber_item_from_json))
    return std::nullopt;
  return grid;
}

std::optional<std::vector<KeyStringValue>> key_mapping_from_json(const JsonValue& v) {
  std::vector<KeyStringValue> out;
  auto one = [](const JsonValue& e) -> std::optional<KeyStringValue> {
    Fields f(e, 2);
    if (!f.ok()) return std::nullopt;
    const auto* k = f.get("key", 0);
    const auto* val = f.get("value", 1);
    if (k == nullptr || val == nullptr || !k->is_string() || !val->is_string()) return std::nullopt;
    return KeyStringValue{k->get<std::string>(), val->get<std::string>()};
  };
  if (!read_list(&v, out, one)) return std::nullopt;
  return out;
}

CaptureSettings read_capture_settings(const JsonValue& settings) {
  CaptureSettings s;
  if (!settings.is_object()) return s;
  auto at = [&](std::string_view key) -> const JsonValue* {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &*it;
  };
  if (const auto* f = at(kFormat.key)) {
    std::optional<CaptureFormat> format;
    if (f->is_string()) {
      format = capture_format_from_name(f->get<std::string>());
    } else if (f->is_object() && f->size() == 1) {
      format = capture_format_from_name(f->begin().key());
    }
    s.format = format.value_or(CaptureFormat::RawText);
  }
  if (const auto* v = at(kHasColumnNames.key); v && v->is_boolean()) s.hasColumnNames = v->get<bool>();
  if (const auto* v = at(kStream.key); v && v->is_boolean()) s.stream = v->get<bool>();
  if (const auto* v = at(kSplitRegex.key); v && v->is_string()) s.splitRegex = v->get<std::string>();
  if (const auto* v = at(kEndRegex.key); v && v->is_string()) s.endRegex = v->get<std::string>();
  if (const auto* v = at("gridData")) {
    if (auto grid = capture_grid_from_json(*v)) s.gridData = std::move(*grid);
  }
  if (const auto* v = at("keyMapping")) {
    if (auto mapping = key_mapping_from_json(*v)) s.keyMapping = std::move(*mapping);
  }
  return s;
}

std::vector<CaptureVariable> capture_variables(const std::vector<core::Variable>& variables) {
  std::vector<CaptureVariable> out;
  out.reserve(variables.size());
  for (const auto& v : variables) {
    std::string key;
    if (auto p = v.param("CaptureKey")) key = std::string(trim_space(*p));
    out.push_back({v.name, key.empty() ? v.name : key});
  }
  return out;
}

}  // namespace korvidane::io::capture
