/*
 * Builds the text of a log source as lines joined by '\n', skipping entries whose variable is in
 * the ignored set taken at construction. The constructor either shares a file source or composes
 * the whole App Log text; next() then hands out that text in one call, or walks the stored entries
 * on from position_.
 */
#include "log/log_export.hpp"

#include "core/json.hpp"
#include "log/log_source.hpp"
#include "log/log_store.hpp"

namespace korvidane::log {

namespace {

std::string_view mark_suffix(LogMark mark) {
  switch (mark) {
    case LogMark::Info: return " [INFO]";
    case LogMark::Warning: return " [WARN]";
    case LogMark::Error: return " [ERR]";
    case LogMark::None: break;
  }
  return {};
}

}  // namespace

LogExport::LogExport(const LogStore& store, std::uint32_t source_id) : ignored_(store.ignored_set(source_id)) {
  if (source_id != kAppLogSourceId) {
    source_ = store.share_source(source_id);
    return;
  }
  const AppLog& log = store.app_log;
  std::string text;
  // A flag, not a test for empty text, because the first line may itself be empty.
  bool first = true;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const std::string* variable = log.variable(i);
    if (variable != nullptr && ignored_.contains(*variable)) continue;
    if (!first) app_text_ += '\n';
    first = false;
    log.raw_text(i, text);
    app_text_ += text;
    app_text_ += mark_suffix(log.mark(i));
  }
}

void LogExport::json_chars(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  core::append_json_string(out, text);
  // The closing quote goes first, then the opening one at the old end of `out`; what stood before
  // it is untouched.
  out.pop_back();
  out.erase(at, 1);
}

LogExport::LogExport(LogExport&&) noexcept = default;
LogExport& LogExport::operator=(LogExport&&) noexcept = default;
LogExport::~LogExport() = default;

bool LogExport::next(std::string& out, std::size_t bytes, Append append) {
  if (done_) return false;
  done_ = true;
  if (!source_) {
    if (app_text_.empty()) return false;
    append(out, app_text_);
    // The swap frees the buffer, which clear() would keep.
    std::string().swap(app_text_);
    return true;
  }
  const std::size_t start = out.size();
  const auto& entries = source_->stored();
  const auto marks = source_->marks();  // under the store's lock, as they are now
  // Tested before an entry, so a piece may overshoot: with `bytes` 10 and lines of 8, two lines go
  // out, 17 bytes with the separator.
  for (; position_ < entries.size() && out.size() - start < bytes; ++position_) {
    const StoredEntry e = entries[position_];
    if (e.variable.present() && ignored_.contains(source_->text(e.variable))) continue;
    if (!first_line_) append(out, "\n");
    first_line_ = false;
    append(out, source_->text(e.rawText));
    append(out, mark_suffix(mark_at(*marks, position_)));
  }
  done_ = position_ == entries.size();
  // When the entries left were all ignored, nothing was appended and this call already returns
  // false.
  return out.size() != start || !done_;
}

}  // namespace korvidane::log
