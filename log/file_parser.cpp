/*
 * Turns a log's text into the entries of a LogSource. load_log_file takes the file's name from its
 * path, and reading_for_name picks the reading from that name alone, never from the content.
 * Driver traffic is read and parsed in stretches by parse_file, trend XML is parsed in mapped
 * pages where possible, and everything else is read whole and given to LogSource::parse. The
 * readers hand their entries to an EntrySink, mostly as views into the text the source owns, so
 * that text must be in its final place before reading starts. finish() comes last.
 */
#include "log/file_parser.hpp"

#include <emmintrin.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/regular_file.hpp"
#include "log/mapped_text.hpp"
#include "log/text_util.hpp"
#include "log/variant.hpp"

namespace korvidane::log {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

}  // namespace

// The order of the tests matters: the two module names must be tried before the general ".BL.SH."
// test, which could match them too. Only the ".xml" test ignores case. A stem with two or more
// underscores is driver traffic, so "line_2024_05_01.log", with three, is read that way; a name
// that matches nothing is read as time stamp blocks.
LogReading reading_for_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (lower.ends_with(".xml")) return LogReading::TrendXml;
  if (name.find("Harth.Mirel.Venterix.BL.SH") != std::string_view::npos) return LogReading::ModuleStateChanges;
  if (name.find("Harth.Mirel.Quillmark.BL.SH") != std::string_view::npos) return LogReading::ModuleProperties;
  if (name.find(".BL.SH.") != std::string_view::npos || name.find(".DA.SH.") != std::string_view::npos)
    return LogReading::TimestampBlocks;
  auto dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  if (std::count(stem.begin(), stem.end(), '_') >= 2 || is_uuid_text(stem) || stem.starts_with("MirelDrv_") ||
      stem.starts_with("K7Z_"))
    return LogReading::DriverTraffic;
  return LogReading::TimestampBlocks;
}

// Splits at the first ": " and then at the first " -> " after it, so "a: 1 -> 2 -> 3" gives the
// name "a", before "1" and after "2 -> 3". The name may not be empty, but either value may. The
// parts are views into `text`.
std::optional<ChangeText> parse_change_text(std::string_view text) {
  auto colon = text.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 2);
  auto arrow = rest.find(" -> ");
  if (arrow == std::string_view::npos || name.empty()) return std::nullopt;
  return ChangeText{name, trim(rest.substr(0, arrow)), trim(rest.substr(arrow + 4))};
}

namespace {

// One line of driver traffic after another, each to an entry of the sink.
class DriverTrafficReader {
 public:
  DriverTrafficReader(EntrySink& sink, Date base) : sink_(sink), base_(base) {}

  void line(std::string_view line, std::size_t number) {
    std::string_view t = trim(line);
    if (t.empty()) return;
    // Passing previous_ from line to line is what lets a time just after midnight move to the next
    // day, so the lines must come in file order. A line without a time is dropped and takes no
    // entry id.
    auto lt = parse_line_timestamp(t, base_, previous_);
    if (!lt) return;
    std::string_view m = lt->message;
    int direction = 0;  // 1 read, 2 write
    std::string_view r = m;
    if (m.starts_with("IO->")) {
      direction = 1;
      r = trim_start(m.substr(4));
    } else if (m.starts_with("IO<-")) {
      direction = 2;
      r = trim_start(m.substr(4));
    }
    StoredEntry e;
    e.id = next_entry_id();
    e.timestampMs = lt->timestampMs;
    // The whole trimmed line, time included. The variable and values below are views inside it,
    // which is what lets EntryTable pack them as places in the line.
    e.rawText = sink_.view(t);
    e.sourceLine = static_cast<std::uint32_t>(number);
    // Tested before the change text, because JSON may itself contain ": " and " -> ". The
    // direction does not count here: such a line is an Event whether read or written.
    if (r.starts_with("JSON:")) {
      e.entryType = LogEntryType::Event;
      e.variable = sink_.view(r.substr(0, 4));
      e.afterValue = sink_.view(trim(r.substr(5)));
    } else if (auto change = parse_change_text(r)) {
      e.entryType = direction == 1   ? LogEntryType::IoRead
                    : direction == 2 ? LogEntryType::IoWrite
                                     : LogEntryType::StateChange;
      e.variable = sink_.view(change->name);
      e.beforeValue = sink_.view(change->before);
      e.afterValue = sink_.view(change->after);
    } else {
      // A line marked as read or written that holds no "name: before -> after" is a System entry;
      // an unmarked one is an Event.
      e.entryType = direction != 0 ? LogEntryType::System : LogEntryType::Event;
    }
    sink_.push(e);
  }

 private:
  EntrySink& sink_;
  Date base_;
  std::int64_t previous_ = 0;
};

// The end of the line that starts at `p` (its '\n', or `end`), sixteen bytes at a
// time; `high` is set when a byte before it is above 0x7F.
const char* line_end(const char* p, const char* end, bool& high) {
  const __m128i feed = _mm_set1_epi8('\n');
  for (; p + 16 <= end; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed)));
    const auto highs = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (feeds != 0) {
      // Only the bytes before the first line feed count, as the rest belong to the next line. With
      // feeds at bytes 2 and 5, feeds is 0b100100, its lowest bit 0b100, and the mask 0b011 keeps
      // bytes 0 and 1. `high` is never cleared here, so the caller resets it for each line.
      if ((highs & ((feeds & (0U - feeds)) - 1)) != 0) high = true;
      return p + __builtin_ctz(feeds);
    }
    if (highs != 0) high = true;
  }
  for (; p < end; ++p) {
    if (*p == '\n') return p;
    if (static_cast<unsigned char>(*p) >= 0x80) high = true;
  }
  return end;
}

}  // namespace

void read_driver_traffic(EntrySink& sink, std::string_view text, Date base) {
  // One more than the line feeds, as the last line may end without one.
  sink.reserve(count_line_feeds(text) + 1);
  DriverTrafficReader reader(sink, base);
  for_each_line(text, [&](std::string_view line, std::size_t number) { reader.line(line, number); });
}

namespace {

struct Block {
  std::size_t line = 0;
  std::optional<std::int64_t> time;
  bool exception = false;
  std::optional<std::string_view> exception_type;
  std::optional<std::string_view> exception_message;
  std::optional<std::string_view> message;
  bool open = false;
};

// A block gives an entry only if its time could be read and it has an exception type or, for a
// plain block, a message. Ids are taken after these checks, so a dropped block uses none.
void finish_block(EntrySink& sink, const Block& b) {
  if (!b.open || !b.time) return;
  StoredEntry e;
  if (b.exception) {
    if (!b.exception_type) return;
    std::string_view msg = b.exception_message.value_or(std::string_view{});
    e.id = next_entry_id();
    e.entryType = LogEntryType::StateChange;
    e.variable = sink.view(*b.exception_type);
    e.afterValue = b.exception_message ? sink.view(msg) : sink.copy("");
    // The type and message stand on separate lines of the log, so this text has to be composed; a
    // plain message can be a view.
    e.rawText = sink.copy(fmt::format("{}: {}", *b.exception_type, msg));
  } else {
    if (!b.message) return;
    e.id = next_entry_id();
    e.entryType = LogEntryType::Event;
    e.rawText = sink.view(*b.message);
  }
  e.timestampMs = *b.time;
  e.sourceLine = static_cast<std::uint32_t>(b.line);
  sink.push(e);
}

}  // namespace

void read_timestamp_blocks(EntrySink& sink, std::string_view text) {
  // Staging must begin before the first block is finished, and the staged entries are pushed only
  // after the last one is.
  sink.stage();
  Block block;
  for_each_line(text, [&](std::string_view line, std::size_t number) {
    std::string_view s = trim_start(line);
    if (s.starts_with("Timestamp:")) {
      finish_block(sink, block);
      block = Block{};
      block.open = true;
      block.line = number;
      block.time = parse_iso_timestamp_ms(s.substr(10));
      return;
    }
    if (!block.open) return;  // lines before the first "Timestamp:" never carry a time
    if (s.starts_with("An exception of type")) {
      // From here on the block is an exception: a plain "Message:" no longer counts, and one found
      // earlier is ignored by finish_block. For "Type :" and "Message :" the last line of each
      // wins, while for a plain block the first message does.
      block.exception = true;
    } else if (block.exception) {
      if (s.starts_with("Type :")) {
        std::string_view rest = s.substr(6);
        // The type ends at the first comma: "A.B, C" gives "A.B". Without a comma, find returns
        // npos and the whole rest is taken.
        block.exception_type = trim(rest.substr(0, rest.find(',')));
      } else if (s.starts_with("Message :")) {
        block.exception_message = trim(s.substr(9));
      }
    } else if (!block.message && s.starts_with("Message:")) {
      block.message = trim(s.substr(8));
    }
  });
  // No further "Timestamp:" line closes the last block, so it is finished here.
  finish_block(sink, block);
  sink.push_staged_by_time();
}

LogSource LogSource::named(std::string_view name, std::uint32_t id) {
  LogSource source;
  source.name = std::string(name);
  source.path = source.name;
  source.id = id;
  return source;
}

std::expected<LogSource, std::string> LogSource::parse(std::string text, std::string_view name, std::uint32_t id) {
  LogSource source = named(name, id);
  Date base = date_from_file_name(name).value_or(Date{});
  EntrySink sink(source);
  switch (reading_for_name(name)) {
    case LogReading::TrendXml:
      // The XML reader works in place on its own buffer; the entries keep copies of their texts.
      if (auto read = read_trend_xml(sink, text.data(), text.size()); !read) return std::unexpected(read.error());
      break;
    case LogReading::DriverTraffic:
      // The text moves into the source before it is read, because the entries refer to it by
      // offset in the source's buffer.
      source.text_ = std::move(text);
      read_driver_traffic(sink, source.text_, base);
      break;
    case LogReading::TimestampBlocks:
      source.text_ = std::move(text);
      read_timestamp_blocks(sink, source.text_);
      break;
    case LogReading::ModuleStateChanges:
      source.text_ = std::move(text);
      read_module_state_changes(sink, source.text_, base);
      break;
    case LogReading::ModuleProperties:
      source.text_ = std::move(text);
      read_module_properties(sink, source.text_);
      break;
  }
  source.finish();
  return source;
}

std::expected<LogSource, std::string> LogSource::parse_trend_xml(char* text, std::size_t size, std::string_view name,
                                                                 std::uint32_t id) {
  LogSource source = named(name, id);
  EntrySink sink(source);
  if (auto read = read_trend_xml(sink, text, size); !read) return std::unexpected(read.error());
  source.finish();
  return source;
}

std::expected<LogSource, std::string> LogSource::parse_file(int fd, std::size_t size, std::string_view name,
                                                           std::uint32_t id, std::stop_token stop_token) {
  constexpr std::size_t kStretch = 4 << 20;  // read, then parsed while in the cache
  LogSource source = named(name, id);
  // Room for the whole text, its pages left to come as the stretches are read into them.
  source.text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  char* const begin = source.text_.data();
  core::advise_huge_pages(begin, size);
  std::size_t got = 0;
  auto read_stretch = [&]() -> std::expected<void, std::string> {
    const std::size_t want = std::min(kStretch, size - got);
    core::provide_pages(begin + got, want);
    std::size_t done = 0;
    while (done < want) {
      // pread may return less than asked for, so it is repeated until the stretch is full. The
      // offset is given each time, so the descriptor's own position plays no part.
      const ssize_t r = ::pread(fd, begin + got + done, want - done, static_cast<off_t>(got + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      if (r == 0) {  // the file shrank since it was opened: its text ends here
        size = got + done;
        break;
      }
      done += static_cast<std::size_t>(r);
    }
    got += done;
    return {};
  };
  if (auto r = read_stretch(); !r) return std::unexpected(r.error());
  EntrySink sink(source);
  // About as many entries as lines: the lines of the first stretch tell their length.
  const std::size_t feeds = count_line_feeds(std::string_view(begin, got));
  // An eighth more than the estimate, to spare a later growth. If a 4 MiB stretch holds 41,943
  // line feeds, a line averages 100 bytes, and a text of 100,000,000 bytes gets room for 1,125,001
  // entries.
  sink.reserve(feeds == 0 ? 1 : size / std::max<std::size_t>(got / feeds, 1) * 9 / 8 + 1);
  source.note_while_reading();
  DriverTrafficReader reader(sink, date_from_file_name(name).value_or(Date{}));
  std::size_t number = 0;
  bool ascii = true;
  const char* p = begin;
  for (;;) {
    // Whole lines only: a stretch ends after its last line feed, or at the end of the text.
    const char* stop = begin + got;
    if (got < size) {
      // A line cut by the stretch's end stays at p, and the next stretch is read right behind it,
      // so it is whole when parsed and no UTF-8 character is split. With no line feed at all,
      // nothing is parsed this round and more is read.
      stop = static_cast<const char*>(::memrchr(p, '\n', static_cast<std::size_t>(stop - p)));
      stop = stop == nullptr ? p : stop + 1;
    }
    while (p < stop) {
      bool high = false;
      const char* feed = line_end(p, stop, high);
      std::string_view line(p, static_cast<std::size_t>(feed - p));
      // Only lines with a byte above 0x7F need the UTF-8 check, and it runs before the line is
      // parsed.
      if (high) {
        if (!is_valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        ascii = false;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Every line is counted, also one that gives no entry, so that sourceLine matches the file.
      reader.line(line, ++number);
      p = feed < stop ? feed + 1 : stop;
    }
    if (got >= size) break;
    if (stop_token.stop_requested()) return std::unexpected(std::string(kLoadStopped));
    if (auto r = read_stretch(); !r) return std::unexpected(r.error());
  }
  if (stop_token.stop_requested()) return std::unexpected(std::string(kLoadStopped));
  // read_stretch lowers `size` when the file turns out shorter, and the unset bytes past it must
  // not remain in the text.
  source.text_.resize(size);
  source.ascii_ = ascii;
  source.ascii_known_ = true;
  source.finish();
  return source;
}

std::vector<LogEntry> parse_log_text(std::string_view name, std::string_view text, std::uint32_t source_id) {
  // A text that cannot be parsed gives an empty list, with the reason dropped.
  auto source = LogSource::parse(std::string(text), name, source_id);
  return source ? source->entries() : std::vector<LogEntry>{};
}

std::expected<std::string, std::string> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
  // Read up to the size the file had when the load began: a log that is still being
  // written is not chased past it.
  auto data = core::read_regular_file(path, max_bytes);
  if (!data) return std::unexpected(data.error().text());
  return std::move(*data);
}

std::expected<LogSource, std::string> load_log_file(const std::string& path, std::uint32_t source_id,
                                                    std::stop_token stop) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The name also chooses the reading, so a file that ends up as "unknown" is read as time stamp
  // blocks.
  if (name.empty() || !is_valid_utf8(name)) name = "unknown";
  auto fail = [&](std::string_view reason) { return std::unexpected(fmt::format("cannot read {}: {}", path, reason)); };
  constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
  if (reading_for_name(name) == LogReading::TrendXml) {
    // The XML reading keeps none of the text: it parses the file's mapped pages in place.
    auto file = core::RegularFile::open(path, kMaxLogFileBytes);
    if (!file) return fail(file.error().text());
    // A file that cannot be mapped (its file system does not map files) is read instead.
    if (auto mapped = MappedText::map(file->fd(), static_cast<std::size_t>(file->size()))) {
      if (!is_valid_utf8(mapped->view())) return fail(kNotUtf8);
      if (stop.stop_requested()) return fail(kLoadStopped);
      auto source = LogSource::parse_trend_xml(mapped->data(), mapped->size(), name, source_id);
      // Asked after parsing and before the parse error is looked at: a file cut short under the
      // mapping is then reported as such, not as bad XML.
      if (mapped->damaged()) return fail("the file was cut short while it was read");
      if (!source) return fail(source.error());
      // named() has set the path to the bare file name; the full path replaces it once the load
      // has succeeded.
      source->path = path;
      return source;
    }
  }
  if (reading_for_name(name) == LogReading::DriverTraffic) {
    auto file = core::RegularFile::open(path, kMaxLogFileBytes);
    if (!file) return fail(file.error().text());
    if (stop.stop_requested()) return fail(kLoadStopped);
    // No UTF-8 check is needed here, as parse_file does its own line by line.
    auto source = LogSource::parse_file(file->fd(), static_cast<std::size_t>(file->size()), name, source_id, stop);
    if (!source) return fail(source.error());
    source->path = path;
    return source;
  }
  auto data = read_regular_file(path, kMaxLogFileBytes);
  if (!data) return fail(data.error());
  if (stop.stop_requested()) return fail(kLoadStopped);
  if (!is_valid_utf8(*data)) return fail(kNotUtf8);
  // The last chance to stop: parse takes no stop token and runs to its end.
  if (stop.stop_requested()) return fail(kLoadStopped);
  auto source = LogSource::parse(std::move(*data), name, source_id);
  if (!source) return fail(source.error());
  source->path = path;
  return source;
}

}  // namespace korvidane::log
