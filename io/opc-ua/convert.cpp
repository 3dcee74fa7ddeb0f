#include "io/opc-ua/convert.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "io/opc-ua/node_text.hpp"

namespace korvidane::io::opcua {

namespace {

std::string lower_trim(std::string_view s) {
  std::string out(trim(s));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

OpcUaError other(std::string t) { return OpcUaError::other(std::move(t)); }

// The value as the user gave it: a string as it stands, anything else as JSON.
std::string shown(const core::JsonValue& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::optional<double> parse_double(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::copysign(HUGE_VAL, s[0] == '-' ? -1.0 : 1.0);
  if (ec != std::errc()) return std::nullopt;
  return d;
}

// A whole number as the written value means it: either a signed or an
// unsigned 64-bit value, or a double to be truncated.
struct IntValue {
  bool is_unsigned = false;
  std::int64_t s = 0;
  std::uint64_t u = 0;
};

Result<IntValue> as_int(const core::JsonValue& v, std::string_view type_name) {
  auto out_of_range = [&](std::string text) {
    return std::unexpected(other(fmt::format("value {} out of range for {}", text, type_name)));
  };
  auto from_double = [&](double d, std::string text) -> Result<IntValue> {
    if (!std::isfinite(d)) return std::unexpected(other(fmt::format("not a finite number: {}", text)));
    d = std::trunc(d);
    if (d >= 0 && d < 18446744073709551616.0) {
      if (d < 9223372036854775808.0) return IntValue{false, static_cast<std::int64_t>(d), 0};
      return IntValue{true, 0, static_cast<std::uint64_t>(d)};
    }
    if (d < 0 && d >= -9223372036854775808.0) return IntValue{false, static_cast<std::int64_t>(d), 0};
    return out_of_range(std::move(text));
  };
  if (v.is_boolean()) return IntValue{false, v.get<bool>() ? 1 : 0, 0};
  if (v.is_number_unsigned()) return IntValue{true, 0, v.get<std::uint64_t>()};
  if (v.is_number_integer()) return IntValue{false, v.get<std::int64_t>(), 0};
  if (v.is_number_float()) return from_double(v.get<double>(), v.dump());
  if (v.is_string()) {
    std::string raw = v.get<std::string>();
    std::string_view t = trim(raw);
    std::string_view digits = t;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t s = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s);
    if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size()) return IntValue{false, s, 0};
    std::uint64_t u = 0;
    auto [p2, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (!digits.empty() && ec2 == std::errc() && p2 == digits.data() + digits.size()) return IntValue{true, 0, u};
    if (auto d = parse_double(t)) return from_double(*d, raw);
    return std::unexpected(other(fmt::format("not an integer: {}", raw)));
  }
  return std::unexpected(other(fmt::format("not an integer: {}", v.dump())));
}

template <class T>
Result<Variant> narrow(const IntValue& iv, std::string_view type_name) {
  auto refuse = [&] {
    std::string text = iv.is_unsigned ? std::to_string(iv.u) : std::to_string(iv.s);
    return std::unexpected(other(fmt::format("value {} out of range for {}", text, type_name)));
  };
  if (iv.is_unsigned) {
    if (iv.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return refuse();
    return Variant(static_cast<T>(iv.u));
  }
  if constexpr (std::is_unsigned_v<T>) {
    if (iv.s < 0) return refuse();
    if (static_cast<std::uint64_t>(iv.s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return refuse();
  } else {
    if (iv.s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        iv.s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return refuse();
  }
  return Variant(static_cast<T>(iv.s));
}

Result<double> as_float(const core::JsonValue& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = parse_double(v.get<std::string>())) return *d;
    return std::unexpected(other(fmt::format("not a number: {}", v.get<std::string>())));
  }
  return std::unexpected(other(fmt::format("not a number: {}", v.dump())));
}

Result<Variant> to_typed(const core::JsonValue& v, std::uint8_t type) {
  auto name = type_name_of(type);
  auto with_int = [&](auto tag) -> Result<Variant> {
    using T = decltype(tag);
    auto iv = as_int(v, name);
    if (!iv) return std::unexpected(iv.error());
    return narrow<T>(*iv, name);
  };
  switch (type) {
    case type_id::Boolean: {
      if (v.is_boolean()) return Variant(v.get<bool>());
      if (v.is_number()) return Variant(v.get<double>() != 0.0);
      if (v.is_string()) {
        std::string s = v.get<std::string>();
        std::string l = s;
        for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (l == "true" || l == "1" || l == "on") return Variant(true);
        if (l == "false" || l == "0" || l == "off" || l.empty()) return Variant(false);
        return std::unexpected(other(fmt::format("not a boolean: {}", s)));
      }
      return std::unexpected(other(fmt::format("not a boolean: {}", v.dump())));
    }
    case type_id::SByte: return with_int(std::int8_t{});
    case type_id::Byte: return with_int(std::uint8_t{});
    case type_id::Int16: return with_int(std::int16_t{});
    case type_id::UInt16: return with_int(std::uint16_t{});
    case type_id::Int32: return with_int(std::int32_t{});
    case type_id::UInt32: return with_int(std::uint32_t{});
    case type_id::Int64: return with_int(std::int64_t{});
    case type_id::UInt64: return with_int(std::uint64_t{});
    case type_id::DateTime: {
      auto r = with_int(std::int64_t{});
      if (!r) return r;
      return Variant(DateTime{std::get<std::int64_t>(r->value)});
    }
    case type_id::StatusCode: {
      auto r = with_int(std::uint32_t{});
      if (!r) return r;
      return Variant(StatusCode{std::get<std::uint32_t>(r->value)});
    }
    case type_id::Float:
    case type_id::Double: {
      auto d = as_float(v);
      if (!d) return std::unexpected(d.error());
      if (!std::isfinite(*d)) return std::unexpected(other(fmt::format("not a finite number: {}", shown(v))));
      if (type == type_id::Double) return Variant(*d);
      if (std::fabs(*d) > std::numeric_limits<float>::max())
        return std::unexpected(other(fmt::format("value {} out of range for Float", shown(v))));
      return Variant(static_cast<float>(*d));
    }
    case type_id::String:
      if (v.is_null()) return Variant(UaString{std::string()});
      if (v.is_string()) return Variant(UaString{v.get<std::string>()});
      return Variant(UaString{v.dump()});
    default: break;
  }
  return std::unexpected(other(fmt::format("cannot coerce JSON to OPC UA built-in type id {}", type)));
}

Result<Variant> to_inferred(const core::JsonValue& v) {
  if (v.is_null()) return Variant();
  if (v.is_boolean()) return Variant(v.get<bool>());
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return Variant(static_cast<std::int32_t>(u));
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Variant(static_cast<std::int64_t>(u));
    return Variant(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s >= std::numeric_limits<std::int32_t>::min() && s <= std::numeric_limits<std::int32_t>::max())
      return Variant(static_cast<std::int32_t>(s));
    return Variant(s);
  }
  if (v.is_number_float()) return Variant(v.get<double>());
  if (v.is_string()) return Variant(UaString{v.get<std::string>()});
  return std::unexpected(other(fmt::format("cannot infer OPC UA type from JSON {}", v.dump())));
}

}  // namespace

std::optional<std::uint8_t> type_id_from_name(std::string_view text) {
  static const std::pair<std::string_view, std::uint8_t> kNames[] = {
      {"bool", 1},        {"boolean", 1}, {"sbyte", 2},  {"i8", 2},      {"byte", 3},   {"u8", 3},        {"usint", 3},
      {"int16", 4},       {"i16", 4},     {"int", 4},    {"short", 4},   {"uint16", 5}, {"u16", 5},       {"uint", 5},
      {"word", 5},        {"ushort", 5},  {"int32", 6},  {"i32", 6},     {"dint", 6},   {"long", 6},      {"uint32", 7},
      {"u32", 7},         {"udint", 7},   {"dword", 7},  {"ulong", 7},   {"int64", 8},  {"i64", 8},       {"lint", 8},
      {"uint64", 9},      {"u64", 9},     {"ulint", 9},  {"lword", 9},   {"float", 10}, {"f32", 10},      {"real", 10},
      {"double", 11},     {"f64", 11},    {"lreal", 11}, {"string", 12}, {"str", 12},   {"datetime", 13}, {"date", 13},
      {"statuscode", 19},
  };
  std::string t = lower_trim(text);
  for (const auto& [name, id] : kNames)
    if (t == name) return id;
  return std::nullopt;
}

std::string_view type_name_of(std::uint8_t type) {
  static constexpr std::string_view kNames[] = {
      "Null",          "Boolean",         "SByte",      "Byte",    "Int16",          "UInt16",     "Int32",
      "UInt32",        "Int64",           "UInt64",     "Float",   "Double",         "String",     "DateTime",
      "Guid",          "ByteString",      "XmlElement", "NodeId",  "ExpandedNodeId", "StatusCode", "QualifiedName",
      "LocalizedText", "ExtensionObject", "DataValue",  "Variant", "DiagnosticInfo"};
  return type < std::size(kNames) ? kNames[type] : std::string_view("Unknown");
}

std::vector<NodeVar> to_node_var(const std::vector<core::Variable>& variables) {
  std::vector<NodeVar> out;
  for (const auto& v : variables) {
    auto text = v.param("NodeId");
    NodeVar n;
    n.name = std::make_shared<const std::string>(v.name);
    if (!text) {
      n.error = "no NodeId parameter";
    } else if (auto parsed = parse_node_id(*text)) {
      n.node = std::move(*parsed);
    } else {
      n.error = std::move(parsed.error());
    }
    std::optional<std::uint8_t> type;
    if (auto dt = v.param("DataType")) type = type_id_from_name(*dt);
    if (!type) type = type_id_from_name(v.type_name);
    if (type) {
      n.type_known = true;
      n.type = *type;
    }
    out.push_back(std::move(n));
  }
  return out;
}

core::JsonValue variant_to_json(const Variant& v) {
  return std::visit(
      [](const auto& x) -> core::JsonValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Unsupported>)
          return nullptr;
        else if constexpr (std::is_same_v<T, bool>)
          return x;
        else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                           std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>)
          return static_cast<std::int64_t>(x);
        else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                           std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>)
          return static_cast<std::uint64_t>(x);
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return nullptr;
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, UaString>) {
          if (!x.value) return nullptr;
          return *x.value;
        } else if constexpr (std::is_same_v<T, DateTime>)
          return x.ticks;
        else if constexpr (std::is_same_v<T, Guid>)
          return format_guid(x);
        else if constexpr (std::is_same_v<T, UaByteString>) {
          if (!x.value) return nullptr;
          core::JsonValue a = core::JsonValue::array();
          for (auto b : *x.value) a.push_back(static_cast<std::uint64_t>(b));
          return a;
        } else if constexpr (std::is_same_v<T, NodeId>)
          return format_node_id(x);
        else if constexpr (std::is_same_v<T, StatusCode>)
          return static_cast<std::uint64_t>(x.code);
        else if constexpr (std::is_same_v<T, QualifiedName>)
          return x.name.value_or("");
        else if constexpr (std::is_same_v<T, LocalizedText>)
          return x.text.value_or("");
        else if constexpr (std::is_same_v<T, VariantArray>) {
          core::JsonValue a = core::JsonValue::array();
          for (const auto& e : x.elements) a.push_back(variant_to_json(e));
          return a;
        }
      },
      v.value);
}

Result<Variant> json_to_variant(const core::JsonValue& value, bool type_known, std::uint8_t type) {
  if (value.is_array()) {
    std::uint8_t element = type_known ? type : type_id::Int32;
    VariantArray a;
    a.element_type = element;
    for (const auto& e : value) {
      auto x = to_typed(e, element);
      if (!x) return std::unexpected(x.error());
      a.elements.push_back(std::move(*x));
    }
    return Variant(std::move(a));
  }
  if (type_known) return to_typed(value, type);
  return to_inferred(value);
}

}  // namespace korvidane::io::opcua
