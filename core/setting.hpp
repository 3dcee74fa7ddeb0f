#pragma once
// A setting declared once: its key, the value a connection has when it does not
// set it and, for an integer, the range its settings field offers. A driver's
// settings descriptor, its reader and its new-connection defaults all take the
// setting from one such declaration.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/field_descriptor.hpp"
#include "core/json.hpp"

namespace korvidane::core {

// T is bool, an integer type, or const char* for a text; a default set from it
// keeps its JSON kind (an unsigned default is written as an unsigned number).
template <class T>
struct Setting {
  std::string_view key;
  T default_value;
  // The settings field's range, for an integer shown as a number.
  std::int64_t min = 0;
  std::int64_t max = 0;
};

// The settings field of `setting`: a check box for a bool, a number within the
// declared range for an integer, a text box for a text.
template <class T>
FieldDescriptor setting_field(const Setting<T>& setting, std::string_view label) {
  if constexpr (std::same_as<T, bool>) {
    return FieldDescriptor(setting.key, label, FieldType::make_bool());
  } else if constexpr (std::integral<T>) {
    return FieldDescriptor(setting.key, label, FieldType::make_integer(setting.min, setting.max));
  } else {
    return FieldDescriptor(setting.key, label, FieldType::make_string());
  }
}

// The settings field of `setting` as a drop-down of `options`.
template <class T>
FieldDescriptor setting_field(const Setting<T>& setting, std::string_view label, std::vector<std::string> options) {
  return FieldDescriptor(setting.key, label, FieldType::make_dropdown(std::move(options)));
}

// The default of whichever of `settings` has `key`, in the JSON kind it is
// declared with; null when none has it (IoFactory::setting_default). With no
// settings at all, `key` goes unused.
template <class... T>
JsonValue default_of([[maybe_unused]] std::string_view key, const Setting<T>&... settings) {
  JsonValue found;
  (void)((settings.key == key ? (found = JsonValue(settings.default_value), true) : false) || ...);
  return found;
}

// Gives `system` (an IoSystem) the default of each of `settings`, as a new
// connection's settings.
template <class System, class... T>
void set_defaults(System& system, const Setting<T>&... settings) {
  (system.set(settings.key, JsonValue(settings.default_value)), ...);
}

// An object of each of `settings`' keys with its default (a transport's
// CommFactory::default_settings).
template <class... T>
JsonValue defaults_object(const Setting<T>&... settings) {
  JsonValue out = JsonValue::object();
  ((out[std::string(settings.key)] = JsonValue(settings.default_value)), ...);
  return out;
}

// The keys of the transport choice a driver's settings object starts with.
inline constexpr std::string_view kCommTypeKey = "commType";
inline constexpr std::string_view kCommSerialTypeKey = "commSerialType";
inline constexpr std::string_view kCommNetHostnameKey = "commNetHostname";
inline constexpr std::string_view kCommNetPortKey = "commNetPort";

}  // namespace korvidane::core
