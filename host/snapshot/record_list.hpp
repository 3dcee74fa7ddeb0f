#pragma once
// The per-connection lists of snapshots and recordings, each one value of the
// runtime store (namespace = connection id, key "snapshots" or "replays"),
// kept as a JSON array of records, newest first.
//
// Every change of a list runs load -> change -> save under one lock of that
// (connection, key) pair, so a task command and an inline command that change
// the same list never save over each other's change. A stored value that
// cannot be read is shown as an empty list, but no change is saved over it:
// the user's unreadable data stays in the file until it reads again.
//
// A change works on the stored elements themselves: a record that is not
// touched is not written again, its bytes are copied through. Each stored
// element is checked once, when first met, on its small members only (id,
// name, time, and that its items are an array); the items are read when
// something needs them. A record stored in another form is read whole and
// held in the form this list writes (it is written anew on the next change,
// as a full rewrite would).

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "host/runtime_store.hpp"
#include "host/snapshot/record_import.hpp"

namespace korvidane::host {


// A list as loaded: its elements in the stored form, and whether a stored
// value was there but could not be read (the elements are then empty).
struct StoredRecords {
  std::vector<ElementPtr> elements;
  bool unreadable = false;
};

// A list as read into records.
template <class Record>
struct LoadedList {
  std::vector<Record> records;
  bool unreadable = false;
};

// Checks one stored element: its stored form (the element itself when it is
// in that form already), or none when it cannot be read.
using StoredForm = std::function<std::optional<ElementPtr>(const ElementPtr&)>;

// The list under (conn_id, key). Absent gives an empty list; a value that is
// not an array or holds one element that cannot be read gives an empty,
// unreadable list.
StoredRecords load_stored_records(const RuntimeStore& store, const std::string& conn_id, std::string_view key,
                                  const StoredForm& form);

// Load, change and save under the list's lock. A stored list that cannot be
// read is never saved over: "stored {what} of {conn_id} cannot be read and
// are kept unchanged". A failed save gives the store's error text.
std::expected<void, std::string> change_stored_records(RuntimeStore& store, const std::string& conn_id,
                                                       std::string_view key, std::string_view what,
                                                       const StoredForm& form,
                                                       const std::function<void(std::vector<ElementPtr>&)>& change);

// Whether an element is an object of exactly the members "id" and "name"
// (texts), the time (an integer) and the items (an array), each once: the form
// a list writes, taken as it is without reading its items.
bool in_record_form(const StoredElement& element, std::string_view time_key, std::string_view items_key);

// The "id" of a stored record, empty when it has none.
std::string_view stored_record_id(const StoredElement& element);
// The first stored element with the id (an iterator of `list`; its end when none).
template <class List>
auto first_stored_with_id(List& list, std::string_view id) {
  return std::ranges::find_if(list, [id](const ElementPtr& e) { return stored_record_id(*e) == id; });
}
// The integer member `key` of a stored element, 0 when it has none.
std::int64_t stored_int_member(const StoredElement& element, std::string_view key);
std::int64_t json_int_member(const core::JsonValue& value, std::string_view key);

// Gives the first record with the id the name (a changed copy of it).
void rename_first_stored_record(std::vector<ElementPtr>& list, std::string_view id, const std::string& name);
// Puts the imported records whose id the list does not hold before it and
// sorts the whole newest first by `time_key` (stable); gives the number added.
std::uint64_t merge_stored_records_newest_first(std::vector<ElementPtr>& list, std::vector<ElementPtr> imported,
                                                std::string_view time_key);

// How one kind of record is kept in its list.
template <class Record>
struct RecordKind {
  std::string_view key;       // the runtime-store key
  std::string_view what;      // what the records are called in texts
  std::string_view time_key;  // the time field the imports sort by, newest first
  std::string_view items_key;  // the array of the record's items
  core::JsonResult<Record> (*read)(const core::JsonValue&, const core::ReadContext&);
  core::JsonValue (*to_stored)(Record&&);  // the stored form; keys of each object sorted
};

// One kind's list of one connection: loads, finds and the changes the
// commands make.
template <class Record>
class RecordList {
 public:
  constexpr explicit RecordList(RecordKind<Record> kind) : kind_(kind) {}

  const RecordKind<Record>& kind() const noexcept { return kind_; }

  StoredRecords load(const RuntimeStore& store, const std::string& conn_id) const {
    return load_stored_records(store, conn_id, kind_.key, stored_form());
  }

  // Every record, read; with an id, only the records with that id.
  LoadedList<Record> load_records(const RuntimeStore& store, const std::string& conn_id,
                                  std::optional<std::string_view> id = std::nullopt) const {
    LoadedList<Record> out;
    auto stored = load(store, conn_id);
    out.unreadable = stored.unreadable;
    out.records.reserve(id ? 1 : stored.elements.size());
    for (const auto& e : stored.elements) {
      if (id && stored_record_id(*e) != *id) continue;
      if (auto r = read_whole(*e)) out.records.push_back(std::move(*r));
    }
    return out;
  }

  // The first record with the id, read; none when there is none.
  std::optional<Record> find(const StoredRecords& stored, std::string_view id) const {
    auto it = first_stored_with_id(stored.elements, id);
    if (it == stored.elements.end()) return std::nullopt;
    auto r = read_whole(**it);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // The record read whole, its items from the file; the reason when it cannot be read.
  std::expected<Record, std::string> read_whole(const StoredElement& element) const {
    auto whole = whole_value(element);
    if (!whole) return std::unexpected(whole.error());
    auto r = kind_.read(*whole, core::ReadContext{});
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
  }
  std::optional<Record> find(const RuntimeStore& store, const std::string& conn_id, std::string_view id) const {
    return find(load(store, conn_id), id);
  }

  std::expected<void, std::string> change(RuntimeStore& store, const std::string& conn_id,
                                          const std::function<void(std::vector<ElementPtr>&)>& fn) const {
    return change_stored_records(store, conn_id, kind_.key, kind_.what, stored_form(), fn);
  }

  // Puts the record at the front of the list.
  std::expected<void, std::string> add_front(RuntimeStore& store, const std::string& conn_id, Record record) const {
    return add_front_stored(store, conn_id, kind_.to_stored(std::move(record)));
  }
  // The same with the record in its stored form already.
  std::expected<void, std::string> add_front_stored(RuntimeStore& store, const std::string& conn_id,
                                                    core::JsonValue stored) const {
    return add_front_element(store, conn_id, element_of(std::move(stored), store.dir()));
  }
  std::expected<void, std::string> add_front_element(RuntimeStore& store, const std::string& conn_id,
                                                     ElementPtr element) const {
    return change(store, conn_id, [&](std::vector<ElementPtr>& list) { list.insert(list.begin(), element); });
  }

  // Removes every record with the id.
  std::expected<void, std::string> remove(RuntimeStore& store, const std::string& conn_id, std::string_view id) const {
    return change(store, conn_id, [&](std::vector<ElementPtr>& list) {
      std::erase_if(list, [&](const ElementPtr& e) { return stored_record_id(*e) == id; });
    });
  }

  // Renames the first record with the id.
  std::expected<void, std::string> rename(RuntimeStore& store, const std::string& conn_id, std::string_view id,
                                          const std::string& name) const {
    return change(store, conn_id, [&](std::vector<ElementPtr>& list) { rename_first_stored_record(list, id, name); });
  }

  // Adds the imported records whose id is not stored yet, re-sorts the list
  // newest first (stable) and saves it; gives the number added.
  std::expected<std::uint64_t, std::string> merge_imported(RuntimeStore& store, const std::string& conn_id,
                                                           std::vector<Record> imported) const {
    std::vector<ElementPtr> elements;
    elements.reserve(imported.size());
    for (auto& r : imported) elements.push_back(element_of(kind_.to_stored(std::move(r)), store.dir()));
    imported.clear();
    return merge_imported_stored(store, conn_id, std::move(elements));
  }
  // The same with the records in their stored form already.
  std::expected<std::uint64_t, std::string> merge_imported_stored(RuntimeStore& store, const std::string& conn_id,
                                                                  std::vector<ElementPtr> imported) const {
    std::uint64_t added = 0;
    auto changed = change(store, conn_id, [&](std::vector<ElementPtr>& list) {
      added = merge_stored_records_newest_first(list, std::move(imported), kind_.time_key);
    });
    if (!changed) return std::unexpected(changed.error());
    return added;
  }

 private:
  StoredForm stored_form() const {
    return [kind = kind_](const ElementPtr& e) -> std::optional<ElementPtr> {
      if (in_record_form(*e, kind.time_key, kind.items_key)) return e;
      // Another form: read whole and checked as the reader does.
      auto whole = whole_value(*e);
      if (!whole) return std::nullopt;
      auto r = kind.read(*whole, core::ReadContext{});
      if (!r) return std::nullopt;
      auto written = kind.to_stored(std::move(*r));
      if (core::json_identical(written, *whole)) return e;
      return element_of(std::move(written));
    };
  }

  RecordKind<Record> kind_;
};

// Reads a whole text holding one JSON array of records.
template <class Record>
core::JsonResult<std::vector<Record>> read_records_text(std::string_view text, const RecordKind<Record>& kind) {
  return core::read_from_text<std::vector<Record>>(text, [&](const core::JsonValue& v, const core::ReadContext& ctx) {
    return core::read_list<Record>(v, [&](const core::JsonValue& e) { return kind.read(e, ctx); });
  });
}

// How the streamed reader reads a kind's records: each with the kind's reader,
// into the stored form; large arrays of items wait in `scratch`.
template <class Record>
StreamedKind streamed_kind(const RecordKind<Record>& kind, std::filesystem::path scratch) {
  return StreamedKind{kind.time_key, kind.items_key,
                      [&kind](const core::JsonValue& v) -> core::JsonResult<core::JsonValue> {
                        auto r = kind.read(v, core::ReadContext{});
                        if (!r) return std::unexpected(std::move(r.error()));
                        return kind.to_stored(std::move(*r));
                      },
                      std::move(scratch)};
}

// A whole text holding one JSON array of records read whole, into their stored form.
template <class Record>
core::JsonResult<std::vector<ElementPtr>> read_whole_stored_records(std::string_view text,
                                                                    const RecordKind<Record>& kind) {
  auto records = read_records_text(text, kind);
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<ElementPtr> out;
  out.reserve(records->size());
  for (auto& r : *records) out.push_back(element_of(kind.to_stored(std::move(r))));
  return out;
}

// Reads a whole text holding one JSON array of records into their stored
// form: as a stream where it can be (record_import.hpp), else read whole, with
// the same result either way.
template <class Record>
core::JsonResult<std::vector<ElementPtr>> read_stored_records_text(std::string_view text,
                                                                   const RecordKind<Record>& kind,
                                                                   std::filesystem::path scratch = {}) {
  if (auto streamed = read_stored_records_streamed(text, streamed_kind(kind, std::move(scratch))))
    return std::move(*streamed);
  return read_whole_stored_records(text, kind);
}

// The same for the text of a JSON string literal (as it stands in a command
// line), streamed without making the text; read whole, the literal decoded
// first, where it does not stream.
template <class Record>
core::JsonResult<std::vector<ElementPtr>> read_stored_records_escaped(std::string_view literal,
                                                                      const RecordKind<Record>& kind,
                                                                      std::filesystem::path scratch = {}) {
  if (auto streamed = read_stored_records_streamed_escaped(literal, streamed_kind(kind, std::move(scratch))))
    return std::move(*streamed);
  auto text = core::parse_json(literal);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!text->is_string()) return std::unexpected(core::JsonError{core::JsonErrorKind::Syntax, "not a JSON string"});
  return read_whole_stored_records(text->get_ref<const std::string&>(), kind);
}

// The export document: a pretty-printed JSON array of the records.
template <class Record>
std::string records_export_document(const std::vector<const Record*>& records) {
  core::OrderedJson array = core::OrderedJson::array();
  for (const auto* r : records) array.push_back(to_ordered_json(*r));
  return core::write_pretty(array);
}

}  // namespace korvidane::host
