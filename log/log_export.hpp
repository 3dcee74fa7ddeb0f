#pragma once
// A source's export text (LogStore::export_text) made a piece at a time, so that
// the export of a large log can be written out as it is made instead of built
// whole. The caller holds the store's lock for the start and for each piece: a
// mark set between pieces shows in the pieces after it. A file source stays
// alive while its export lasts, even when it is removed from the store meanwhile;
// the App Log, a ring that moves on as entries come, is taken whole at the start
// (it holds a bounded number of entries).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace korvidane::log {

class LogSource;
class LogStore;

class LogExport {
 public:
  // Appends a text to `out`: as it stands, or escaped for a JSON string.
  using Append = void (*)(std::string& out, std::string_view text);
  static void as_is(std::string& out, std::string_view text) { out.append(text); }
  // As the characters of a JSON string, without its quotes: escapes never span two
  // bytes of a text, so the pieces of a text escaped one by one make its string.
  static void json_chars(std::string& out, std::string_view text);

  // Under the store's lock. An unknown source exports an empty text.
  LogExport(const LogStore& store, std::uint32_t source_id);
  LogExport(LogExport&&) noexcept;
  LogExport& operator=(LogExport&&) noexcept;
  ~LogExport();

  // Under the store's lock: appends the next lines through `append` until `out`
  // has grown by `bytes` or more, or the export is complete. False once complete
  // (nothing was appended then).
  bool next(std::string& out, std::size_t bytes, Append append = as_is);

 private:
  std::shared_ptr<const LogSource> source_;
  std::set<std::string, std::less<>> ignored_;
  std::size_t position_ = 0;  // the next entry of the source
  bool first_line_ = true;
  std::string app_text_;  // the App Log's whole text
  bool done_ = false;
};

}  // namespace korvidane::log
