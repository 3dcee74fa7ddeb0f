#pragma once
// One message laid out as a table of text cells, and the framing that cuts the
// received text into messages.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/capture/patterns.hpp"
#include "io/capture/settings.hpp"

namespace korvidane::io::capture {

// The cells of one message by (row, column). The cells are views into the message
// text (which the caller keeps alive) or into texts the table owns. With a header
// row, row 0 holds the column names and the data rows start at 1.
class CellTable {
 public:
  std::uint32_t row_count() const { return row_count_; }
  std::uint32_t col_count() const { return col_count_; }
  std::optional<std::string_view> cell(std::uint32_t row, std::uint32_t col) const;
  bool header() const { return header_; }
  const std::vector<std::string_view>& columns() const { return columns_; }

  // Layout steps.
  void set_columns(std::vector<std::string_view> names, bool header);
  void add_row(std::vector<std::optional<std::string_view>> cells) { rows_.push_back(std::move(cells)); }
  std::string_view own(std::string text) { return owned_.emplace_back(std::move(text)); }
  void finish();

 private:
  std::vector<std::string_view> columns_;
  bool header_ = false;
  std::vector<std::vector<std::optional<std::string_view>>> rows_;  // the cell-table rows
  std::deque<std::string> owned_;
  std::uint32_t row_count_ = 0;
  std::uint32_t col_count_ = 0;
};

// The lines of a message: CR LF, lone CR and the record separator all end a line; a
// text ending in a line end has a final empty line.
std::vector<std::string_view> normalised_lines(std::string_view text);

// The table of one message by the settings' format.
CellTable layout_message(std::string_view message, const CaptureSettings& settings, PatternCache& patterns);

// Text received and not yet cut into messages.
class Framer {
 public:
  // Received text above this size without a message end is dropped.
  static constexpr std::size_t kDefaultLimit = 1 << 20;

  explicit Framer(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  void append(std::string_view text) { buffer_.append(text); }
  // Cuts the complete messages out of the buffer.
  std::vector<std::string> cut(const CaptureSettings& settings, PatternCache& patterns);
  const std::string& buffer() const { return buffer_; }

 private:
  std::string buffer_;
  std::size_t limit_;
};

}  // namespace korvidane::io::capture
