#pragma once
// Values of the runtime store that may still lie in their file.
//
// A stored list's element that is an object is held member by member: its
// small members parsed, each of its arrays as a StoredArray that knows its
// length, its first and last element and where its bytes lie, and is read
// only when something asks for its elements. An element whose bytes are
// unchanged in the current file remembers where they lie, so that a save
// copies them through instead of writing them anew.
//
// Everything here is immutable once built and shared: a reader holding an
// element (a playback, say) keeps reading the version of the file it was
// found in, after a save has moved a newer file over it or written over
// the file's end in place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/json_layout.hpp"

namespace korvidane::host {

using SharedJson = std::shared_ptr<const nlohmann::json>;

class StoreFile;

// A store file open for reading, and for a change written in place: its
// descriptors and the lock that keeps reads apart from such a change.
struct StoreFileCore {
  explicit StoreFileCore(int read_fd) noexcept : fd(read_fd) {}
  ~StoreFileCore();
  StoreFileCore(const StoreFileCore&) = delete;
  StoreFileCore& operator=(const StoreFileCore&) = delete;

  int fd;
  int write_fd = -1;  // opened by the first change in place
  std::shared_mutex lock;  // reads shared, a change in place exclusive
  std::vector<std::weak_ptr<const StoreFile>> versions;  // under lock
};

// One version of a store file's content, readable for as long as it is
// shared. A save that writes a new file leaves older versions their file; a
// change written in place over the file's end first gives every older
// version still alive a copy of the bytes it replaces, so what an older
// version reads never changes.
class StoreFile : public std::enable_shared_from_this<StoreFile> {
 public:
  StoreFile() = default;
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  // The first version of a file open for reading (the descriptor is taken).
  static std::shared_ptr<StoreFile> open(int fd);
  // Bytes that no file holds yet, laid out as a save writes them and read
  // through the same paths as a file's: a save copies them over.
  static std::shared_ptr<StoreFile> in_memory(std::string bytes);
  // The first `in_file` bytes in the file open as `fd` (taken), the bytes
  // after them in `rest`.
  static std::shared_ptr<StoreFile> split(int fd, std::uint64_t in_file, std::string rest);
  // Makes this (not yet shared) object the newest version of the file.
  void bind(std::shared_ptr<StoreFileCore> core);

  int fd() const noexcept { return core_->fd; }
  const std::shared_ptr<StoreFileCore>& core() const noexcept { return core_; }
  // Whether the bytes before `end` are read from the file itself (nothing
  // kept aside), so that they can be copied from it as they are.
  bool in_file_below(std::uint64_t end) const;
  // Before a change in place from `offset` on (under the core's lock, held
  // exclusively): keeps aside this version's bytes from there on.
  std::expected<void, std::string> keep_from(std::uint64_t offset, std::uint64_t file_size) const;

  // The bytes of the span, or the system's error text.
  std::expected<std::string, std::string> read(ByteSpan span) const;
  // Reads up to `size` bytes at `offset` into `out` (appended); gives how many.
  std::expected<std::size_t, std::string> read_some(std::uint64_t offset, std::size_t size, std::string& out) const;

 private:
  std::shared_ptr<StoreFileCore> core_;
  // Guarded by the core's lock: this version's bytes from kept_from_ on,
  // where the file itself no longer holds them.
  mutable std::uint64_t kept_from_ = UINT64_MAX;
  mutable std::string kept_;
};

using StoreFilePtr = std::shared_ptr<const StoreFile>;

// Bytes that lie unchanged in a store file.
struct FilePlace {
  StoreFilePtr file;
  ByteSpan span;
  explicit operator bool() const noexcept { return file != nullptr; }
};

struct StoredArray {
  std::uint64_t count = 0;
  SharedJson first;  // null when empty
  SharedJson last;
  FilePlace place;  // where its bytes lie: in the file once saved or loaded, else as a save will write them
  // The levels of arrays and objects its bytes nest (the array's own
  // included); 0 for bytes read from a store file, which are known to be
  // read back where they stand.
  std::size_t nesting = 0;
};
using StoredArrayPtr = std::shared_ptr<const StoredArray>;

struct StoredMember {
  std::string key;
  SharedJson value;      // a member that is not an array
  StoredArrayPtr array;  // or an array
};

struct StoredElement {
  SharedJson whole;                  // an element that is not an object, whole
  std::vector<StoredMember> members;  // an object's members in their order
  FilePlace place;                   // the element's bytes unchanged in the current file

  bool is_object() const noexcept { return whole == nullptr; }
  // The last member with the key (a repeated key counts by its last value); null when none.
  const StoredMember* member(std::string_view key) const;
  // The same when it is not an array.
  const nlohmann::json* field(std::string_view key) const;
  const StoredArray* array_field(std::string_view key) const;
  // Whether a key stands more than once.
  bool repeats_a_key() const;
};
using ElementPtr = std::shared_ptr<const StoredElement>;

// How a save lays out an element's array: each item pretty-printed eight
// spaces deep, one a line, the closing bracket six deep; "[]" when empty.
inline constexpr std::string_view kArrayOpen = "[\n        ";
inline constexpr std::string_view kArraySeparator = ",\n        ";
inline constexpr std::string_view kArrayClose = "\n      ]";
inline constexpr int kArrayItemIndent = 8;

// An element held in memory. Its arrays are laid out at once as the bytes a
// save writes (StoredArrayBuilder), so that a save, under the store's lock,
// only copies them.
// With `scratch` (the store's folder), large arrays wait there (StoredArrayBuilder).
ElementPtr element_of(nlohmann::json value, const std::filesystem::path& scratch = {});
StoredArrayPtr array_of(nlohmann::json value, const std::filesystem::path& scratch = {});
// A copy of the element with the member set (replaced in place, else added at
// the end); its other members, arrays included, are shared.
ElementPtr with_member(const ElementPtr& element, const std::string& key, nlohmann::json value);
ElementPtr with_member(const ElementPtr& element, const std::string& key, StoredArrayPtr array);

// An array built an item at a time as the bytes a save writes for it, which
// take a fraction of the memory of the items as values: only the first and
// the last are kept as values.
//
// Given a folder (the store's), an array whose bytes pass kSpillBytes goes on
// in an unnamed file there: the bytes of a large recording, twice its JSON
// text, then wait in the page cache, which the system may write out, instead
// of the program's memory, and a save copies them in the kernel. Where no such
// file can be made, the bytes stay in memory; where a write to it fails (a
// full disk), the bytes it took stay there and every later byte stays in
// memory, so that each byte is held once, in one of the two.
class StoredArrayBuilder {
 public:
  static constexpr std::size_t kSpillBytes = std::size_t{4} << 20;

  StoredArrayBuilder() = default;
  explicit StoredArrayBuilder(std::filesystem::path scratch) : scratch_(std::move(scratch)) {}
  StoredArrayBuilder(StoredArrayBuilder&& other) noexcept;
  StoredArrayBuilder& operator=(StoredArrayBuilder&& other) noexcept;
  ~StoredArrayBuilder();

  void push_back(nlohmann::json item);
  StoredArrayPtr finish() &&;

 private:
  void spill();

  std::string text_;               // the bytes after the first in_file_
  std::filesystem::path scratch_;  // empty: no more bytes go to a file
  int fd_ = -1;                    // the unnamed file, once the bytes passed kSpillBytes
  std::uint64_t in_file_ = 0;      // bytes written to it
  std::size_t item_nesting_ = 0;   // the deepest item's
  std::uint64_t count_ = 0;
  SharedJson first_;
  nlohmann::json last_;
};

// The whole value, reading its arrays from the file where they lie.
std::expected<nlohmann::json, std::string> whole_value(const StoredElement& element);
std::expected<nlohmann::json, std::string> whole_array(const StoredArray& array);

// The elements of a stored array one at a time: from the file, through a
// buffer of about `read_ahead` bytes (more only for a single larger element),
// so that a large array is never held whole.
class StoredArrayCursor {
 public:
  explicit StoredArrayCursor(StoredArrayPtr array, std::size_t read_ahead = std::size_t{1} << 20);

  // The next element; none after the last; the reason when it cannot be read.
  std::expected<std::optional<nlohmann::json>, std::string> next();
  // Back to the first element.
  void rewind();
  // The index of the element next() gives.
  std::uint64_t index() const noexcept { return index_; }
  std::uint64_t count() const noexcept { return array_->count; }

 private:
  StoredArrayPtr array_;
  std::size_t read_ahead_;
  std::uint64_t index_ = 0;
  std::string buffer_;
  std::size_t pos_ = 0;          // in buffer_
  std::uint64_t file_next_ = 0;  // the first file byte not in buffer_
  bool started_ = false;
};

// The layouts of a scanned value as stored values: small parts parsed from
// `text` (the file's bytes from `base` on), arrays left in `file`.
std::expected<ElementPtr, std::string> element_from_layout(const ValueLayout& layout, std::string_view text,
                                                           std::uint64_t base, const StoreFilePtr& file);

// The same element as found at another place: its bytes now start `delta`
// bytes later (or earlier) in `file`.
ElementPtr moved_element(const StoredElement& element, const StoreFilePtr& file, std::int64_t delta);

}  // namespace korvidane::host
