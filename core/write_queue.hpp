#pragma once
// Pending writes of a session: one pending value per variable, and the value
// of each variable's latest successful write so that a repeat is not sent
// again; plus the rule of when pending writes go out.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/io_types.hpp"
#include "core/json.hpp"

namespace korvidane::core {

// Whether a new value repeats the last written one. Two integers compare
// exactly (whatever their sign kind); a float on either side compares both
// as 64-bit floats. Anything else is plain JSON equality, where an integer and
// a float inside arrays and objects differ.
bool values_equal(const JsonValue& a, const JsonValue& b);

class WriteQueue {
 public:
  // pending[name] = value, replacing an earlier pending value.
  void set(const std::string& name, JsonValue value);
  void set_all(std::vector<WriteItem> writes);
  bool has_pending() const { return !pending_.empty(); }

  // Takes every pending entry out and drops those equal (values_equal) to
  // the variable's last written value. Yields them ordered by name.
  std::vector<WriteItem> take_delta();

  // Records the writes as the last written values.
  void commit(const std::vector<WriteItem>& writes);

  // The value of the variable's latest successful write, or nullptr.
  const JsonValue* last_written(const std::string& name) const;

 private:
  std::map<std::string, JsonValue, std::less<>> pending_;
  std::map<std::string, JsonValue, std::less<>> last_written_;
};

// When pending writes go out: every cycle, or debounced — once nothing was
// queued for the quiet time, or at the latest the maximum wait after the first
// value that waited (times in ms of the engine's clock).
class WriteScheduler {
 public:
  static WriteScheduler every_cycle();
  static WriteScheduler debounced(double quiet_ms, double max_wait_ms);

  void on_set(double now_ms);
  bool should_flush(double now_ms) const;
  void on_flushed();

  bool is_debounced() const { return debounced_; }
  double quiet_ms() const { return quiet_ms_; }
  double max_wait_ms() const { return max_wait_ms_; }

 private:
  bool debounced_ = false;
  double quiet_ms_ = 0.0;
  double max_wait_ms_ = 0.0;
  std::optional<double> last_set_;
  std::optional<double> first_pending_;
};

}  // namespace korvidane::core
