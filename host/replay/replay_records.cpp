/*
 * Turns recordings between their typed form, their answer JSON and the form the runtime store
 * keeps, and reads imported items and log values into that form. Three field tables drive it:
 * readers, writers and the stored form take their keys from them, so the JSON names are written
 * once. Items enter through the two `stored_replay_items_of_` functions, which build a stored
 * array, and `add_stored_replay` then wraps that array in a record and puts it first in the
 * connection's list. Playback takes the array back with `stored_replay_items`. Headers can be made
 * from either form and follow the same duration rule.
 */
#include "host/replay/replay_records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/record_fields.hpp"
#include "host/json_layout.hpp"
#include "host/snapshot/listed_record.hpp"
#include "host/snapshot/listed_record_writer.hpp"
#include "log/text_util.hpp"
#include "plugin/command_args.hpp"

namespace korvidane::host {

namespace {

using core::JsonResult;
using core::JsonValue;
using core::OrderedJson;
using core::ReadContext;

// `stored_replay_header` takes the time's key by position, as `key(0)`, so `tMs` has to stay
// first.
constexpr auto kItemFields = core::record_fields<ReplayItem>(
    "ReplayItem", core::field("tMs", &ReplayItem::tMs), core::field("key", &ReplayItem::key),
    core::field("value", &ReplayItem::value));

// Positions matter here: `key(2)` is used below as the time's key and `key(3)` as the items' key.
// A field inserted before them would silently point the list, the lookup and the import at the
// wrong members.
constexpr auto kRecordFields = core::record_fields<ReplayRecord>(
    "ReplayRecord", core::field("id", &ReplayRecord::id), core::field("name", &ReplayRecord::name),
    core::field("createdAtMs", &ReplayRecord::createdAtMs),
    core::field("items", &ReplayRecord::items, core::list_of(read_replay_item)));

constexpr auto kHeaderFields = core::record_fields<ReplayHeader>(
    "ReplayHeader", core::field("id", &ReplayHeader::id), core::field("name", &ReplayHeader::name),
    core::field("createdAtMs", &ReplayHeader::createdAtMs), core::field("itemCount", &ReplayHeader::itemCount),
    core::field("durationMs", &ReplayHeader::durationMs));

JsonValue replay_item_stored(ReplayItem&& i) { return kItemFields.to_value(std::move(i)); }

// Filled by position: the record's keys, time and items members, then reader and writer of the
// record, then reader, writer and stored form of one item.
constexpr ListedRecordForm<ReplayRecord, ReplayItem> kReplayForm{
    kRecordFields.keys(), &ReplayRecord::createdAtMs, &ReplayRecord::items, read_replay_record,
    to_ordered_json,      read_replay_item,           to_ordered_json,      replay_item_stored};

}  // namespace

JsonValue replay_to_stored(ReplayRecord&& r) { return listed_record_to_stored(kReplayForm, std::move(r)); }

JsonResult<ReplayItem> read_replay_item(const JsonValue& v, const ReadContext& ctx) {
  return kItemFields.read(v, ctx);
}

JsonResult<ReplayRecord> read_replay_record(const JsonValue& v, const ReadContext& ctx) {
  return kRecordFields.read(v, ctx);
}

OrderedJson to_ordered_json(const ReplayItem& i) { return kItemFields.write(i); }

OrderedJson to_ordered_json(const ReplayRecord& r) { return kRecordFields.write(r); }

OrderedJson to_ordered_json(const ReplayHeader& h) { return kHeaderFields.write(h); }

namespace {

// last - first, 0 when negative. Times span the whole signed range: the
// difference saturates instead of wrapping.
std::int64_t replay_duration_ms(std::int64_t first, std::int64_t last) {
  // Equal times end here too, so a recording with one item lasts 0 ms.
  if (last <= first) return 0;
  std::int64_t d = 0;
  // Past the check above the true difference is positive, so an overflow can only be upwards:
  // first -1 and last INT64_MAX would need one more than the type holds, and gives INT64_MAX.
  return __builtin_sub_overflow(last, first, &d) ? INT64_MAX : d;
}

}  // namespace

ReplayHeader make_replay_header(const ReplayRecord& r) {
  // The empty case is tested first because `front()` and `back()` need an item. Only the two ends
  // count: times 1000, 9000, 4500 give 3500.
  const std::int64_t duration = r.items.empty() ? 0 : replay_duration_ms(r.items.front().tMs, r.items.back().tMs);
  return ReplayHeader{r.id, r.name, r.createdAtMs, static_cast<std::uint64_t>(r.items.size()), duration};
}

ReplayHeader stored_replay_header(const StoredElement& stored) {
  auto fields = stored_record_fields(kReplayForm, stored);
  ReplayHeader h{std::move(fields.id), std::move(fields.name), fields.time, 0, 0};
  // Without items the count and duration stay 0, and `first` and `last` below are not touched.
  if (fields.items == nullptr || fields.items->count == 0) return h;
  h.itemCount = fields.items->count;
  // The array carries its first and last items beside its count, so the length of the recording
  // does not change the cost.
  h.durationMs =
      replay_duration_ms(json_int_member(*fields.items->first, kItemFields.key(0)),
                         json_int_member(*fields.items->last, kItemFields.key(0)));
  return h;
}

std::string replay_export_document(const std::vector<const ReplayRecord*>& records) {
  return records_export_document(records);
}

std::optional<AnswerWriter> stored_replay_writer(const ElementPtr& stored) {
  return listed_record_writer(kReplayForm, stored);
}

AnswerWriter stored_replays_export_writer(const std::vector<ElementPtr>& stored) {
  return listed_records_export_writer(kReplayForm, stored);
}

const RecordList<ReplayRecord>& stored_replays() {
  static constexpr RecordList<ReplayRecord> list(
      RecordKind<ReplayRecord>{"replays", "recordings", kRecordFields.key(2), kRecordFields.key(3),
                               read_replay_record, replay_to_stored});
  return list;
}

std::expected<StoredArrayPtr, std::string> stored_replay_items(const RuntimeStore& store, const std::string& conn_id,
                                                               std::string_view id) {
  const auto& list = stored_replays();
  const auto stored = list.load(store, conn_id);
  auto it = first_stored_with_id(stored.elements, id);
  if (it == stored.elements.end()) return std::unexpected(fmt::format("recording {} not found", id));
  // The list holds its records in the stored form: an object with an array of items.
  if (const StoredMember* items = (*it)->member(kRecordFields.key(3)); items != nullptr && items->array)
    return items->array;
  // A record whose items are missing or are no array gets the same answer as an unknown id.
  return std::unexpected(fmt::format("recording {} not found", id));
}

std::expected<void, std::string> add_replay(RuntimeStore& store, const std::string& conn_id, ReplayRecord record) {
  return stored_replays().add_front(store, conn_id, std::move(record));
}

namespace {

std::string too_many_items() {
  return fmt::format("a recording holds at most {} items", RecordingBuffer::kItemLimit);
}

}  // namespace

std::expected<StoredArrayPtr, std::string> stored_replay_items_of_value(const JsonValue& items,
                                                                        const std::filesystem::path& scratch) {
  // Exactly 1,000,000 items pass and one more is refused. A value that is no array goes on to
  // `read_list`, whose reason is returned.
  if (items.is_array() && items.size() > RecordingBuffer::kItemLimit) return std::unexpected(too_many_items());
  // All items are read before the builder exists, so one bad item fails the import with nothing
  // built.
  auto read = core::read_list<ReplayItem>(items, [](const JsonValue& v) { return read_replay_item(v, ReadContext{}); });
  if (!read) return std::unexpected(std::move(read.error().message));
  StoredArrayBuilder out(scratch);
  for (auto& item : *read) out.push_back(replay_item_stored(std::move(item)));
  return std::move(out).finish();
}

std::expected<StoredArrayPtr, std::string> stored_replay_items_of_text(std::string_view text,
                                                                       const std::filesystem::path& scratch) {
  // Counted first, passing over the items by blocks: an array past the limit
  // is refused before anything is built for it.
  if (auto layout = scan_array(text); layout && layout->count > RecordingBuffer::kItemLimit)
    return std::unexpected(too_many_items());
  const auto& kind = stored_replays().kind();
  const StreamedKind streamed{kind.time_key, kind.items_key,
                              [&kind](const JsonValue& v) -> core::JsonResult<JsonValue> {
                                // Passing through the typed record checks the value and leaves
                                // only the fields a `ReplayRecord` has.
                                auto r = kind.read(v, ReadContext{});
                                if (!r) return std::unexpected(std::move(r.error()));
                                return kind.to_stored(std::move(*r));
                              },
                              scratch};
  // A failure here is not the final answer: the whole read below decides, and its result is
  // returned even when it succeeds.
  if (auto items = read_stored_items_streamed(text, streamed)) return std::move(*items);
  // Read whole, for the exact reason: a repeated key, a wrong type, a text
  // that is no array.
  auto parsed = core::parse_json_document(text);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  // Asked before the items are read, so a repeated key is reported ahead of a wrong type.
  if (auto repeated = repeated_key_reason(parsed->value, parsed->duplicates)) return std::unexpected(std::move(*repeated));
  return stored_replay_items_of_value(parsed->value, scratch);
}

std::expected<ReplayHeader, std::string> add_stored_replay(RuntimeStore& store, const std::string& conn_id,
                                                           std::string id, std::string name, std::int64_t created_at_ms,
                                                           StoredArrayPtr items) {
  // The record is built with an empty array as its items, which the next step replaces with the
  // stored one, so the items need not be turned back into one JSON value.
  auto record = element_of(listed_record_stored(kReplayForm, std::move(id), std::move(name), created_at_ms,
                                                JsonValue::array()));
  record = with_member(record, std::string(kRecordFields.key(3)), std::move(items));
  // Taken before the record is moved into the list; after a failed add it is dropped.
  auto header = stored_replay_header(*record);
  auto added = stored_replays().add_front_element(store, conn_id, std::move(record));
  if (!added) return std::unexpected(added.error());
  return header;
}

JsonValue log_value_to_json(std::string_view raw) {
  const std::string_view t = log::trim(raw);
  if (t == "True" || t == "true" || t == "TRUE") return true;
  if (t == "False" || t == "false" || t == "FALSE") return false;
  // An optional sign and at least one digit, nothing else.
  std::size_t digits_at = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // The size test refuses an empty text and a lone sign, for which `all_of` over no characters
  // would be true.
  const bool all_digits = t.size() > digits_at && std::all_of(t.begin() + static_cast<std::ptrdiff_t>(digits_at),
                                                              t.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits) {
    std::int64_t n = 0;
    // `from_chars` takes a leading minus but no plus, so only the plus is skipped. Keeping the
    // minus lets -9223372036854775808 be read as an integer.
    const char* first = t.data() + (t[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(first, t.data() + t.size(), n);
    if (ec == std::errc() && end == t.data() + t.size()) return n;
    // Out of the signed range: read as a float below.
  }
  // The float grammar: sign, digits with an optional point, optional exponent;
  // also the words a float parser knows (inf, nan), which stay text as not finite.
  if (!t.empty()) {
    std::string_view body = t;
    // The sign is taken off here and put back after the parse. In "+-5" the second sign remains,
    // fails the first-character test below, and the text is kept.
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    double d = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
    const bool whole = end == body.data() + body.size();
    if (whole && (ec == std::errc() || ec == std::errc::result_out_of_range) && !body.empty() &&
        (std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
      // `from_chars` leaves `d` unchanged when out of range, so `strtod` tells the two cases
      // apart: "1e400" becomes infinite and stays text, "1e-400" becomes 0.
      if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(body).c_str(), nullptr);
      if (t[0] == '-') d = -d;
      if (std::isfinite(d)) return d;
    }
  }
  // Whatever no rule took in full ends here, such as "12abc", where the parse stops before the
  // end.
  return std::string(t);
}

}  // namespace korvidane::host
