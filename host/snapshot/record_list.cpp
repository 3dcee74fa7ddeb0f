#include "host/snapshot/record_list.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace korvidane::host {

namespace {

// What one (store, connection, key) list keeps for the life of the process:
// the lock held from load to save, and the stored elements met so far with
// their stored forms, so that each is read once. An element is not kept
// alive for this: one the store has dropped is simply not found again.
struct KnownElement {
  std::weak_ptr<const StoredElement> element;
  ElementPtr form;  // null: the element is in the stored form itself
};

struct ListSlot {
  std::mutex change_mutex;
  std::mutex known_mutex;
  std::unordered_map<const StoredElement*, KnownElement> known;
};

std::shared_ptr<ListSlot> list_slot(const RuntimeStore& store, const std::string& conn_id, std::string_view key) {
  // The map grows by one entry per list ever used, which stays small.
  static std::mutex registry_mutex;
  static std::map<std::tuple<const RuntimeStore*, std::string, std::string>, std::shared_ptr<ListSlot>> slots;
  std::lock_guard guard(registry_mutex);
  auto& slot = slots[{&store, conn_id, std::string(key)}];
  if (!slot) slot = std::make_shared<ListSlot>();
  return slot;
}

// The list's elements in their stored forms. An element met before is
// looked up; one met for the first time is checked (read whole and laid out
// anew where it is in another form) without holding a lock.
StoredRecords load_from_slot(ListSlot& slot, const RuntimeStore& store, const std::string& conn_id,
                             std::string_view key, const StoredForm& form_of) {
  StoredRecords out;
  auto list = store.get_list(conn_id, std::string(key));
  if (!list.present) return out;
  if (!list.is_array) {
    out.unreadable = true;
    return out;
  }
  const std::size_t n = list.elements.size();
  std::vector<ElementPtr> forms(n);
  std::vector<bool> met(n, false);
  {
    std::lock_guard lock(slot.known_mutex);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& e = list.elements[i];
      if (auto it = slot.known.find(e.get()); it != slot.known.end() && it->second.element.lock() == e) {
        forms[i] = it->second.form ? it->second.form : e;
        met[i] = true;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (met[i]) continue;
    auto checked = form_of(list.elements[i]);
    if (!checked) {
      out.unreadable = true;
      return out;
    }
    forms[i] = std::move(*checked);
  }
  // Only the elements stored now are remembered.
  decltype(slot.known) known;
  known.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = list.elements[i];
    known.insert_or_assign(e.get(), KnownElement{e, forms[i] == e ? nullptr : forms[i]});
  }
  {
    std::lock_guard lock(slot.known_mutex);
    slot.known = std::move(known);
  }
  out.elements = std::move(forms);
  return out;
}

}  // namespace

StoredRecords load_stored_records(const RuntimeStore& store, const std::string& conn_id, std::string_view key,
                                  const StoredForm& form) {
  auto slot = list_slot(store, conn_id, key);
  return load_from_slot(*slot, store, conn_id, key, form);
}

std::expected<void, std::string> change_stored_records(RuntimeStore& store, const std::string& conn_id,
                                                       std::string_view key, std::string_view what,
                                                       const StoredForm& form,
                                                       const std::function<void(std::vector<ElementPtr>&)>& change) {
  auto slot = list_slot(store, conn_id, key);
  // Loaded once before the lock, so that elements met for the first time are
  // checked outside it; under it, they are only looked up.
  (void)load_from_slot(*slot, store, conn_id, key, form);
  std::lock_guard lock(slot->change_mutex);
  auto loaded = load_from_slot(*slot, store, conn_id, key, form);
  if (loaded.unreadable)
    return std::unexpected(fmt::format("stored {} of {} cannot be read and are kept unchanged", what, conn_id));
  change(loaded.elements);
  {
    // What is saved is in the stored form: it needs no reading when met again.
    std::lock_guard known_lock(slot->known_mutex);
    slot->known.clear();
    for (const auto& e : loaded.elements) slot->known.insert_or_assign(e.get(), KnownElement{e, nullptr});
  }
  auto saved = store.set_list(conn_id, std::string(key), std::move(loaded.elements));
  if (!saved) return std::unexpected(saved.error().to_string());
  return {};
}

std::int64_t json_int_member(const core::JsonValue& value, std::string_view key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  return it != value.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::int64_t stored_int_member(const StoredElement& element, std::string_view key) {
  const core::JsonValue* v = element.is_object() ? element.field(key) : nullptr;
  return v != nullptr && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}

std::string_view stored_record_id(const StoredElement& element) {
  const core::JsonValue* v = element.is_object() ? element.field("id") : nullptr;
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

bool in_record_form(const StoredElement& element, std::string_view time_key, std::string_view items_key) {
  if (!element.is_object() || element.members.size() != 4 || element.repeats_a_key()) return false;
  const core::JsonValue* id = element.field("id");
  const core::JsonValue* name = element.field("name");
  const core::JsonValue* time = element.field(time_key);
  if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string()) return false;
  // An integer the signed 64-bit reader takes as it is.
  if (time == nullptr || !time->is_number_integer()) return false;
  if (time->is_number_unsigned() && time->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return element.array_field(items_key) != nullptr;
}

void rename_first_stored_record(std::vector<ElementPtr>& list, std::string_view id, const std::string& name) {
  auto it = first_stored_with_id(list, id);
  if (it == list.end()) return;
  // Only the name is written anew: the items keep their bytes.
  *it = with_member(*it, "name", name);
}

std::uint64_t merge_stored_records_newest_first(std::vector<ElementPtr>& list, std::vector<ElementPtr> imported,
                                                std::string_view time_key) {
  std::unordered_set<std::string_view> stored;
  for (const auto& e : list) stored.insert(stored_record_id(*e));
  std::vector<ElementPtr> merged;
  merged.reserve(imported.size() + list.size());
  std::uint64_t added = 0;
  for (auto& e : imported) {
    if (stored.contains(stored_record_id(*e))) continue;
    merged.push_back(std::move(e));
    ++added;
  }
  for (auto& e : list) merged.push_back(std::move(e));
  std::stable_sort(merged.begin(), merged.end(), [&](const ElementPtr& a, const ElementPtr& b) {
    return stored_int_member(*a, time_key) > stored_int_member(*b, time_key);
  });
  list = std::move(merged);
  return added;
}

}  // namespace korvidane::host
