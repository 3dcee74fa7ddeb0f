/*
 * Cuts incoming text into messages and lays each one out as a table of cells. Framer::cut hands
 * out the finished messages and, when streaming, keeps the unfinished end in its buffer for the
 * next call. layout_message splits a message by the chosen format and falls back to a grid of
 * characters when the split pattern or the JSON cannot be used. Cells cut from the message are
 * views into it, so it must outlive the table; text made here is handed to the table through own.
 */
#include "io/capture/grid.hpp"

#include <iostream>
#include <map>

#include <fmt/format.h>

#include "core/json.hpp"
#include "io/capture/text.hpp"

namespace korvidane::io::capture {

// Rows differ in length, so the column is checked against its own row. Nullopt stands both for a
// place outside the table and for a missing cell inside a row.
std::optional<std::string_view> CellTable::cell(std::uint32_t row, std::uint32_t col) const {
  if (row >= rows_.size() || col >= rows_[row].size()) return std::nullopt;
  return rows_[row][col];
}

// With a header the names become row 0 and the data rows move down by one, so this has to run
// before finish takes its counts.
void CellTable::set_columns(std::vector<std::string_view> names, bool header) {
  columns_ = std::move(names);
  header_ = header;
  if (header_) {
    std::vector<std::optional<std::string_view>> row(columns_.begin(), columns_.end());
    rows_.insert(rows_.begin(), std::move(row));
  }
}

// Counts up to the last row and the last column that hold a cell. Missing cells at the end do not
// count but an empty row in between does: full rows of 2, 0 and 3 cells give 3 rows and 3 columns.
void CellTable::finish() {
  row_count_ = 0;
  col_count_ = 0;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    for (std::size_t c = rows_[r].size(); c > 0; --c) {
      if (rows_[r][c - 1]) {
        row_count_ = static_cast<std::uint32_t>(r + 1);
        col_count_ = std::max(col_count_, static_cast<std::uint32_t>(c));
        break;
      }
    }
  }
}

// A line end at the very end leaves one more, empty line: 'a' with CR LF gives 'a' and an empty
// string. An empty text gives one empty line.
std::vector<std::string_view> normalised_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r' && c != '\x1e') continue;
    lines.push_back(text.substr(start, i - start));
    // CR LF is one line end; without this step it would put an empty line between two rows.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

namespace {

// Empty lines stay as empty rows, so row numbers match the lines of the message.
void character_grid(std::string_view message, CellTable& table) {
  for (auto line : normalised_lines(message)) {
    auto chars = utf8_chars(line);
    table.add_row(std::vector<std::optional<std::string_view>>(chars.begin(), chars.end()));
  }
  table.set_columns({}, false);
}

// Csv, Tsv and RegExSplit: the first line gives the columns, by name or by count.
void separated_cells(const std::vector<std::vector<std::string_view>>& lines, bool has_names, CellTable& table) {
  if (lines.empty()) return;
  std::vector<std::string_view> names;
  std::vector<std::size_t> first;  // the first column of each column's name
  std::size_t data_from = 0;
  if (has_names) {
    names = lines.front();
    data_from = 1;
    std::map<std::string_view, std::size_t> seen;
    // emplace leaves an existing name alone and returns its entry, so the names a, b, a give 0, 1,
    // 0 and the third column repeats the cells of the first.
    for (std::size_t j = 0; j < names.size(); ++j) first.push_back(seen.emplace(names[j], j).first->second);
  } else {
    for (std::size_t j = 0; j < lines.front().size(); ++j) {
      // The number is a temporary string, so the table has to hold it for the view to stay valid.
      names.push_back(table.own(std::to_string(j)));
      first.push_back(j);
    }
  }
  for (std::size_t i = data_from; i < lines.size(); ++i) {
    const auto& cells = lines[i];
    // Cells beyond the first line's columns are dropped, and a shorter line gives a shorter row.
    const auto n = std::min(names.size(), cells.size());
    std::vector<std::optional<std::string_view>> row(n);
    for (std::size_t j = 0; j < n; ++j) {
      if (first[j] < n) row[j] = cells[first[j]];
    }
    table.add_row(std::move(row));
  }
  table.set_columns(std::move(names), has_names);
}

std::vector<std::string_view> split_char(std::string_view line, char sep) {
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  for (;;) {
    const auto at = line.find(sep, start);
    cells.push_back(trim_space(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return cells;
}

// Goes depth first and adds one row per plain value: {"a":[1,true]} under 'o' gives o.a[0] Number
// 1 and o.a[1] Boolean true. Empty objects and arrays add no row. The type is kept as a view, so
// it must be a literal.
void flatten(const core::JsonValue& v, const std::string& path, CellTable& table) {
  auto row = [&](std::string_view type, std::string value) {
    table.add_row({table.own(path), type, table.own(std::move(value))});
  };
  switch (v.type()) {
    case core::JsonValue::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) flatten(it.value(), path + "." + it.key(), table);
      break;
    case core::JsonValue::value_t::array:
      for (std::size_t i = 0; i < v.size(); ++i) flatten(v[i], fmt::format("{}[{}]", path, i), table);
      break;
    case core::JsonValue::value_t::null: row("Null", ""); break;
    case core::JsonValue::value_t::boolean: row("Boolean", v.get<bool>() ? "true" : "false"); break;
    case core::JsonValue::value_t::string: row("String", v.get<std::string>()); break;
    default: row("Number", v.dump()); break;
  }
}

}  // namespace

CellTable layout_message(std::string_view message, const CaptureSettings& settings, PatternCache& patterns) {
  CellTable table;
  switch (settings.format) {
    case CaptureFormat::Csv:
    case CaptureFormat::Tsv: {
      const char sep = settings.format == CaptureFormat::Csv ? ',' : '\t';
      std::vector<std::vector<std::string_view>> lines;
      for (auto line : normalised_lines(message)) {
        // Blank lines are left out, so row numbers count only the lines that hold text.
        if (!line.empty()) lines.push_back(split_char(line, sep));
      }
      separated_cells(lines, settings.hasColumnNames, table);
      break;
    }
    case CaptureFormat::RegExSplit: {
      const auto* re = patterns.get(settings.splitRegex, kSplitRegex.key);
      if (re == nullptr) {
        character_grid(message, table);
        break;
      }
      std::vector<std::vector<std::string_view>> lines;
      for (auto line : normalised_lines(message)) {
        if (line.empty()) continue;
        std::string_view rest;
        bool matched = false;
        auto pieces = split_at_matches(*re, line, rest, matched);
        // The pieces hold what stands before each match, so the text after the last one is added
        // as the final cell.
        pieces.push_back(rest);
        for (auto& p : pieces) p = trim_space(p);
        lines.push_back(std::move(pieces));
      }
      separated_cells(lines, settings.hasColumnNames, table);
      break;
    }
    case CaptureFormat::Json: {
      // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
      auto parsed = core::JsonValue::parse(message, nullptr, false);
      if (parsed.is_discarded()) {
        character_grid(message, table);
        break;
      }
      flatten(parsed, "o", table);
      table.set_columns({"Path", "Type", "Value"}, true);
      break;
    }
    default: character_grid(message, table); break;
  }
  table.finish();
  return table;
}

std::vector<std::string> Framer::cut(const CaptureSettings& settings, PatternCache& patterns) {
  std::vector<std::string> messages;
  if (!settings.stream) {
    // Without streaming, whatever has gathered is one message; no end is looked for and the size
    // limit is not applied.
    if (!buffer_.empty()) messages.push_back(std::exchange(buffer_, {}));
    return messages;
  }
  const re2::RE2* end = settings.endRegex.empty() ? nullptr : patterns.get(settings.endRegex, kEndRegex.key);
  if (end != nullptr) {
    std::string_view rest;
    bool matched = false;
    auto pieces = split_at_matches(*end, buffer_, rest, matched);
    if (matched) {
      for (auto p : pieces) messages.emplace_back(p);
      // The pieces and rest point into buffer_, so the messages are copied out first and the new
      // string is complete before it replaces the old one.
      buffer_ = std::string(rest);
    }
  } else {
    std::size_t start = 0;
    for (;;) {
      const auto lf = buffer_.find('\n', start);
      if (lf == std::string::npos) break;
      auto line = std::string_view(buffer_).substr(start, lf - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (!line.empty()) messages.emplace_back(line);
      start = lf + 1;
    }
    // start stands just after the last line feed, so 'cd' of 'ab\ncd' waits for its end.
    buffer_.erase(0, start);
  }
  // Checked after cutting, so finished messages still go out and only the unfinished rest is
  // dropped. Without it, a source that sends no end would make the buffer grow without bound.
  if (buffer_.size() > limit_) {
    std::cerr << fmt::format("[capture] dropped {} bytes of a message that did not end within {} bytes\n",
                             buffer_.size(), limit_);
    buffer_.clear();
  }
  return messages;
}

}  // namespace korvidane::io::capture
