#pragma once
// The grabbers: rules that pick keys, values and parameters out of one message's
// cell table.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/capture/grid.hpp"
#include "io/capture/patterns.hpp"
#include "io/capture/settings.hpp"

namespace korvidane::io::capture {

struct GrabResult {
  std::string key;
  std::optional<std::string> mappedKey;
  std::string value;
};

struct MarkedCell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  SelectionPart part = SelectionPart::Value;
};

// What a grabber sees of one message, and what it adds.
struct GrabContext {
  const CellTable& cells;
  const std::vector<KeyStringValue>& keyMapping;
  PatternCache& patterns;
  std::vector<GrabResult> results;
  std::map<std::string, std::string> parameters;
  std::vector<MarkedCell> marked;

  // Replaces a result of the same key in place, else appends.
  void add_result(std::string key, std::string value, bool use_mapping);
};

class Grabber {
 public:
  virtual ~Grabber() = default;
  virtual std::string_view id() const = 0;
  virtual std::string_view label() const = 0;
  virtual void grab(GrabContext& context, const GrabberItem& item) const = 0;
};

// The nine grabbers, in registration order.
const std::vector<std::unique_ptr<Grabber>>& grabbers();
// The grabber of an id; null for an unknown id.
const Grabber* find_grabber(std::string_view id);

// Reads `text` as a whole by one strftime-style format (%Y %m %d %H %I %M %S %p);
// fills the fields it names.
struct DateTimeParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
bool parse_time_format(std::string_view text, std::string_view format, DateTimeParts& out, bool want_date,
                       bool want_time);

}  // namespace korvidane::io::capture
