#pragma once
// Reading an imported text of listed records straight into their stored form.
//
// A record's items are most of an import (a recording holds up to a million),
// so they are never all held as values at once: the text is read as a stream
// of parser events, a slice of items at a time is built, read and turned into
// its stored form by the kind's own reader, and laid out as the bytes a save
// writes (StoredArrayBuilder). The other members of a record are read
// with it once its end is met.
//
// Only the plain case is read this way: a text that is not an array of
// records each readable as they stand, or that repeats a key anywhere this
// reader builds values, gives none, and the caller reads it whole for its
// exact result or error text.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/stored_value.hpp"

namespace korvidane::host {

struct StreamedKind {
  std::string_view time_key;   // the record's third field
  std::string_view items_key;  // its fourth, the array of items
  // A record value read with the kind's reader and given in its stored form
  // (an object whose member `items_key` is the array of stored items).
  std::function<core::JsonResult<core::JsonValue>(const core::JsonValue&)> stored;
  // The store's folder, where the bytes of a large array of items wait for
  // the save (StoredArrayBuilder); empty: they stay in memory.
  std::filesystem::path scratch;
};

// The records of the text in their stored form, or none (see above).
std::optional<std::vector<ElementPtr>> read_stored_records_streamed(std::string_view text, const StreamedKind& kind);

// The same for a text given as a JSON string, from its literal as it stands
// in a command line (quotes and escapes included), read without making the
// text: none also when the literal is no string.
std::optional<std::vector<ElementPtr>> read_stored_records_streamed_escaped(std::string_view literal,
                                                                            const StreamedKind& kind);

// The text of one record's items alone, a JSON array of them (as a command
// gives them beside the record's other fields), read the same way into their
// stored form; none where it must be read whole.
std::optional<StoredArrayPtr> read_stored_items_streamed(std::string_view text, const StreamedKind& kind);

}  // namespace korvidane::host
