#pragma once
// Stored snapshots and recordings written as their items are read: a record's
// ordered form (what the form's to_ordered gives for the record read whole),
// compact as <kind>_get answers it or pretty as an export document holds it,
// with its items read from the store one at a time. A recording of a million
// items is never held whole, neither as items nor as text.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "host/snapshot/listed_record.hpp"
#include "host/snapshot/record_list.hpp"
#include "host/stored_value.hpp"
#include "plugin/answer_writer.hpp"

namespace korvidane::host {

// One stored record, checked and ready to be written.
template <class Record, class Item>
class ListedRecordSource {
 public:
  using Form = ListedRecordForm<Record, Item>;

  // None when the record cannot be read the way the form's reader reads it.
  // The items are read through once here to check them, so that a record with
  // an item that does not read is left out (or answers null) as it is when read
  // whole, instead of breaking off in the middle of an answer.
  static std::optional<ListedRecordSource> open(const Form& form, const ElementPtr& element) {
    ListedRecordSource out(form, element);
    const StoredMember* items = in_record_form(*element, form.keys[2], form.keys[3])
                                    ? element->member(form.keys[3])
                                    : nullptr;
    if (items == nullptr || !items->array) {
      // Not in the form a list writes: the element is read whole.
      auto whole = whole_value(*element);
      if (!whole) return std::nullopt;
      auto record = form.read(*whole, core::ReadContext{});
      if (!record) return std::nullopt;
      out.whole_ = std::make_shared<const core::OrderedJson>(form.to_ordered(*record));
      return out;
    }
    out.fields_ = stored_record_fields(form, *element);
    out.items_ = items->array;
    StoredArrayCursor check(out.items_);
    for (;;) {
      auto item = check.next();
      if (!item) return std::nullopt;
      if (!*item) break;
      if (!form.read_item(**item, core::ReadContext{})) return std::nullopt;
    }
    return out;
  }

  // Writes the record through put(text), compact or pretty as it stands at
  // `indent` in a pretty document. Throws when the file's bytes changed since
  // the check.
  template <class Put>
  void write(bool pretty, int indent, Put&& put) const {
    if (whole_) {
      put(pretty ? indented(core::write_pretty(*whole_), indent) : core::write_compact(*whole_));
      return;
    }
    const auto keys = form_->keys;
    std::string text = "{";
    auto key = [&](std::size_t k) {
      if (k > 0) text += ',';
      if (pretty) newline(text, indent + 2);
      core::append_json_string(text, keys[k]);
      text += pretty ? ": " : ":";
    };
    key(0);
    core::append_json_string(text, fields_.id);
    key(1);
    core::append_json_string(text, fields_.name);
    key(2);
    text += std::to_string(fields_.time);
    key(3);
    StoredArrayCursor cursor(items_);
    for (bool first = true;; first = false) {
      auto item = cursor.next();
      if (!item) throw std::runtime_error(item.error());
      if (!*item) {
        if (first) {
          text += "[]";
        } else {
          if (pretty) newline(text, indent + 2);
          text += ']';
        }
        break;
      }
      auto read = form_->read_item(**item, core::ReadContext{});
      if (!read) throw std::runtime_error(read.error().message);
      text += first ? '[' : ',';
      const core::OrderedJson ordered = form_->item_to_ordered(*read);
      if (pretty) {
        newline(text, indent + 4);
        text += indented(core::write_pretty(ordered), indent + 4);
      } else {
        text += core::write_compact(ordered);
      }
      if (text.size() >= AnswerBuffer::kPieceBytes) {
        put(std::string_view(text));
        text.clear();
      }
    }
    if (pretty) newline(text, indent);
    text += '}';
    put(std::string_view(text));
  }

 private:
  ListedRecordSource(const Form& form, ElementPtr element) : form_(&form), element_(std::move(element)) {}

  static void newline(std::string& out, int indent) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
  }
  // A pretty text written at depth 0 as it stands `indent` deep: JSON strings
  // hold no raw line breaks, so every line break is the layout's.
  static std::string indented(const std::string& text, int indent) {
    if (indent == 0) return text;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      out += c;
      if (c == '\n') out.append(static_cast<std::size_t>(indent), ' ');
    }
    return out;
  }

  const Form* form_;
  ElementPtr element_;  // keeps the file the items lie in open
  StoredRecordFields fields_;
  StoredArrayPtr items_;
  std::shared_ptr<const core::OrderedJson> whole_;  // a record in another form, read whole
};

// The answer of <kind>_get for a stored record: its compact form; none when it
// cannot be read.
template <class Record, class Item>
std::optional<AnswerWriter> listed_record_writer(const ListedRecordForm<Record, Item>& form,
                                                 const ElementPtr& element) {
  auto source = ListedRecordSource<Record, Item>::open(form, element);
  if (!source) return std::nullopt;
  return [source = std::move(*source)](AnswerSink& sink) {
    AnswerBuffer out(sink);
    source.write(false, 0, [&](std::string_view text) {
      out.text() += text;
      out.flush_when_full();
    });
    out.flush();
  };
}

// The answer of <kind>_export_json: the export document (a pretty array of the
// records, what records_export_document gives) as a JSON string. Records that
// cannot be read are left out, as a load of the records leaves them out.
template <class Record, class Item>
AnswerWriter listed_records_export_writer(const ListedRecordForm<Record, Item>& form,
                                          const std::vector<ElementPtr>& elements) {
  std::vector<ListedRecordSource<Record, Item>> sources;
  for (const auto& e : elements) {
    if (auto source = ListedRecordSource<Record, Item>::open(form, e)) sources.push_back(std::move(*source));
  }
  return [sources = std::move(sources)](AnswerSink& sink) {
    AnswerBuffer out(sink);
    auto put = [&](std::string_view text) {
      // Escaped a piece at a time: an escape never spans two bytes of the text.
      const std::size_t at = out.text().size();
      core::append_json_string(out.text(), text);
      out.text().pop_back();
      out.text().erase(at, 1);
      out.flush_when_full();
    };
    out.text() += '"';
    put(sources.empty() ? "[]" : "[");
    for (std::size_t i = 0; i < sources.size(); ++i) {
      put(i == 0 ? "\n  " : ",\n  ");
      sources[i].write(true, 2, put);
    }
    if (!sources.empty()) put("\n]");
    out.text() += '"';
    out.flush();
  };
}

}  // namespace korvidane::host
