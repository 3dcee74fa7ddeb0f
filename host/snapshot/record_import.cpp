#include "host/snapshot/record_import.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include "core/utf8.hpp"
#include "host/array_skip.hpp"

namespace korvidane::host {

namespace {

using core::JsonValue;

// Items read and stored together: enough that a reader call per slice costs
// nothing beside the items, few enough to stay a few hundred kilobytes.
constexpr std::size_t kSliceItems = 1024;

// Parser events of an import text. A handler that returns false stops the
// parse: the text is then read whole by the caller.
class StreamedRecords {
 public:
  using json = JsonValue;

  // `items_only`: the text is one record's array of items alone.
  StreamedRecords(const StreamedKind& kind, bool items_only)
      : kind_(kind),
        keys_{std::string_view("id"), std::string_view("name"), kind.time_key, kind.items_key},
        items_only_(items_only),
        items_(kind.scratch) {
    slice_.reserve(kSliceItems);
  }

  bool done() const noexcept { return level_ == Level::Done; }
  std::vector<ElementPtr> take() { return std::move(records_); }
  StoredArrayPtr take_items() { return std::move(items_).finish(); }

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(json(v)); }
  bool string(json::string_t& v) { return value(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool key(json::string_t& k) {
    if (skipping_ > 0) return true;
    if (!building_.empty()) {
      json* object = building_.back();
      // A repeated key: the whole reader knows whether it is an error and which value counts.
      if (object->contains(k)) return false;
      pending_ = &(*object)[k];
      return true;
    }
    if (level_ != Level::Record || record_is_array_) return false;
    if (std::ranges::find(seen_, k) != seen_.end()) return false;  // the same for a record's own members
    seen_.push_back(k);
    key_ = k;
    return true;
  }

 private:
  enum class Level : std::uint8_t { Top, Records, Record, Items, Done };

  // The record field the next value is: its key, or its position's key in
  // the array form; none past the fourth position.
  std::optional<std::string_view> next_field() {
    if (!record_is_array_) return std::string_view(key_);
    if (position_ >= keys_.size()) return std::nullopt;
    return keys_[position_++];
  }
  bool kept(std::string_view field) const { return std::ranges::find(keys_, field) != keys_.end(); }

  // Puts a value into the value being built; gives where it now lies.
  json* place(json v) {
    json* parent = building_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool value(json v) {
    if (skipping_ > 0) return true;
    if (!building_.empty()) {
      place(std::move(v));
      return true;
    }
    switch (level_) {
      case Level::Record: {
        auto field = next_field();
        if (!field || *field == kind_.items_key) return false;
        if (kept(*field)) fields_[std::string(*field)] = std::move(v);
        return true;
      }
      case Level::Items: slice_.push_back(std::move(v)); return item_done();
      default: return false;  // a top-level value or a record that is no array, no object
    }
  }

  bool open(json container) {
    if (open_ + 1 >= core::kMaxJsonDepth) return false;
    ++open_;
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (!building_.empty()) {
      building_.push_back(place(std::move(container)));
      return true;
    }
    const bool is_array = container.is_array();
    switch (level_) {
      case Level::Top:
        if (!is_array) return false;
        level_ = items_only_ ? Level::Items : Level::Records;
        return true;
      case Level::Records: start_record(is_array); return true;
      case Level::Record: {
        auto field = next_field();
        if (!field) return false;
        if (*field == kind_.items_key) {
          if (!is_array) return false;
          level_ = Level::Items;
          items_seen_ = true;
          return true;
        }
        if (!kept(*field)) {
          skipping_ = 1;  // a member the reader does not read
          return true;
        }
        json& slot = fields_[std::string(*field)];
        slot = std::move(container);
        building_.push_back(&slot);
        return true;
      }
      case Level::Items:
        slice_.push_back(std::move(container));
        building_.push_back(&slice_.back());
        return true;
      case Level::Done: return false;
    }
    return false;
  }

  bool close() {
    --open_;
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (!building_.empty()) {
      building_.pop_back();
      return building_.empty() && level_ == Level::Items ? item_done() : true;
    }
    switch (level_) {
      case Level::Items: level_ = items_only_ ? Level::Done : Level::Record; return store_slice();
      case Level::Record: level_ = Level::Records; return finish_record();
      case Level::Records: level_ = Level::Done; return true;
      default: return false;
    }
  }

  void start_record(bool is_array) {
    level_ = Level::Record;
    record_is_array_ = is_array;
    position_ = 0;
    seen_.clear();
    fields_ = json::object();
    items_seen_ = false;
    items_ = StoredArrayBuilder{kind_.scratch};
  }

  bool item_done() { return slice_.size() < kSliceItems || store_slice(); }

  // Reads the slice's items as the items of a record whose other fields are
  // placeholders; each item is read and stored alone, so they come out as in
  // the whole record.
  bool store_slice() {
    if (slice_.empty()) return true;
    json items = json::array();
    items.get_ref<json::array_t&>().swap(slice_);
    json record = json::object();
    auto& members = record.get_ref<json::object_t&>();
    members.emplace("id", "");
    members.emplace("name", "");
    members.emplace(kind_.time_key, 0);
    members.emplace(kind_.items_key, std::move(items));
    auto stored = kind_.stored(record);
    slice_.reserve(kSliceItems);
    if (!stored) return false;
    auto it = stored->find(kind_.items_key);
    if (it == stored->end() || !it->is_array()) return false;
    for (auto& item : it->get_ref<json::array_t&>()) items_.push_back(std::move(item));
    return true;
  }

  bool finish_record() {
    if (!store_slice()) return false;
    json record = std::move(fields_);
    fields_ = json::object();
    if (items_seen_) record[std::string(kind_.items_key)] = json::array();
    auto stored = kind_.stored(record);
    if (!stored) return false;
    auto element = element_of(std::move(*stored));
    if (element->array_field(kind_.items_key) == nullptr) return false;
    records_.push_back(with_member(element, std::string(kind_.items_key), std::move(items_).finish()));
    items_ = StoredArrayBuilder{kind_.scratch};
    return true;
  }

  const StreamedKind& kind_;
  const std::array<std::string_view, 4> keys_;  // a record's fields in their order
  const bool items_only_;
  Level level_ = Level::Top;
  std::size_t open_ = 0;      // containers open in the text
  std::size_t skipping_ = 0;  // containers open in a value that is not read

  // The record being read.
  bool record_is_array_ = false;
  std::size_t position_ = 0;
  std::vector<std::string> seen_;
  std::string key_;
  json fields_ = json::object();  // its members other than the items
  bool items_seen_ = false;
  json::array_t slice_;  // items not read yet
  StoredArrayBuilder items_;

  // A value being built: its open containers, and where an object's next member goes.
  std::vector<json*> building_;
  json* pending_ = nullptr;

  std::vector<ElementPtr> records_;
};

}  // namespace

namespace {

// The bytes of a JSON string's text, decoded from its escaped form as they
// are read. A malformed escape gives a control byte, which the parse then
// refuses.
class UnescapedBytes {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  UnescapedBytes() = default;  // the end
  UnescapedBytes(std::string_view escaped) : text_(escaped) { decode(); }  // NOLINT

  reference operator*() const { return bytes_[at_]; }
  UnescapedBytes& operator++() {
    if (++at_ == size_) decode();
    return *this;
  }
  UnescapedBytes operator++(int) {
    UnescapedBytes was = *this;
    ++*this;
    return was;
  }
  bool operator==(const UnescapedBytes& other) const {
    return text_.size() == other.text_.size() && size_ - at_ == other.size_ - other.at_;
  }

 private:
  // The next character's bytes into bytes_; none at the end.
  void decode() {
    at_ = size_ = 0;
    if (text_.empty()) return;
    if (text_[0] != '\\') {
      put(text_[0]);
      text_.remove_prefix(1);
      return;
    }
    const char c = text_.size() > 1 ? text_[1] : '\0';
    switch (c) {
      case '"': case '\\': case '/': put(c); break;
      case 'b': put('\b'); break;
      case 'f': put('\f'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case 'u': return code_point();
      default: put('\x01'); break;
    }
    text_.remove_prefix(c == '\0' ? 1 : 2);
  }

  void code_point() {
    int unit = json_hex4(text_, 2);
    std::size_t used = 6;
    std::uint32_t cp = unit < 0 ? 1 : static_cast<std::uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = text_.size() >= 12 && text_[6] == '\\' && text_[7] == 'u' ? json_hex4(text_, 8) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        used = 12;
      } else {
        cp = 1;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      cp = 1;
    }
    if (unit < 0) used = 2;
    core::put_code_point(cp, [this](char byte) { put(byte); });
    text_.remove_prefix(std::min(used, text_.size()));
  }

  void put(char c) { bytes_[size_++] = c; }

  std::string_view text_;  // what is left after bytes_
  std::array<char, 4> bytes_{};
  std::uint8_t size_ = 0;
  std::uint8_t at_ = 0;
};

template <class... Input>
bool parse_streamed(StreamedRecords& records, Input&&... input) {
  const bool parsed = JsonValue::sax_parse(std::forward<Input>(input)..., &records,
                                           nlohmann::detail::input_format_t::json, true, false);
  return parsed && records.done();
}

}  // namespace

std::optional<std::vector<ElementPtr>> read_stored_records_streamed(std::string_view text, const StreamedKind& kind) {
  StreamedRecords records(kind, false);
  if (!parse_streamed(records, text)) return std::nullopt;
  return records.take();
}

std::optional<std::vector<ElementPtr>> read_stored_records_streamed_escaped(std::string_view literal,
                                                                            const StreamedKind& kind) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  StreamedRecords records(kind, false);
  if (!parse_streamed(records, UnescapedBytes(literal.substr(1, literal.size() - 2)), UnescapedBytes())) return std::nullopt;
  return records.take();
}

std::optional<StoredArrayPtr> read_stored_items_streamed(std::string_view text, const StreamedKind& kind) {
  StreamedRecords items(kind, true);
  if (!parse_streamed(items, text)) return std::nullopt;
  return items.take_items();
}

}  // namespace korvidane::host
