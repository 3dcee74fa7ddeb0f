#include "host/runtime_store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/regular_file.hpp"
#include "host/data_dir.hpp"
#include "host/json_layout.hpp"
#include "host/log_line.hpp"
#include "host/store_journal.hpp"

namespace korvidane::host {

// One key's value. A list holds its elements; anything else is held whole.
// `place` is set while the value's bytes stand unchanged in the file.
struct RuntimeStore::Slot {
  SharedJson value;
  bool list = false;
  std::vector<ElementPtr> elements;
  FilePlace place;
};

// One namespace: its file's name, whether it was read, and its keys. The
// write lock is held from a change in memory to the rename of the new file;
// namespaces that share a file (the invalid names) share it, as they share
// the temporary file too.
struct RuntimeStore::Namespace {
  std::string file_name;
  bool has_own_file = true;  // false for names that share the file of invalid names
  std::mutex load_mutex;
  bool loaded = false;
  std::shared_ptr<std::mutex> write_mutex;
  std::mutex mutex;  // guards what follows
  bool unreadable = false;
  StoreFilePtr file;
  std::unique_ptr<StoreJournal> journal;  // opened by the first change in place
  std::map<std::string, SlotPtr> slots;
};

namespace {

using Slot = RuntimeStore::Slot;
using SlotPtr = std::shared_ptr<const Slot>;

// One temporary name a file: a save that fails leaves it, and the next save
// of the file empties it first, so that a failed save holds no disk space
// past the next one.
std::string tmp_name(const std::string& file_name) { return file_name + ".tmp"; }

SlotPtr slot_of(nlohmann::json value) {
  auto slot = std::make_shared<Slot>();
  if (value.is_array()) {
    slot->list = true;
    auto& items = value.get_ref<nlohmann::json::array_t&>();
    slot->elements.reserve(items.size());
    for (auto& e : items) slot->elements.push_back(element_of(std::move(e)));
  } else {
    slot->value = std::make_shared<const nlohmann::json>(std::move(value));
  }
  return slot;
}

// The file's content as slots, its small parts parsed from the mapped bytes.
std::expected<std::map<std::string, SlotPtr>, std::string> slots_from_file(std::string_view text,
                                                                           const StoreFilePtr& file, int fd) {
  // The large arrays are read from the file, the rest from the mapped bytes.
  const FileText bytes{fd, 0, text.size()};
  auto layout = scan_object_file(text, 0, &bytes);
  if (!layout) return std::unexpected(layout.error());
  std::map<std::string, SlotPtr> slots;
  for (const auto& m : *layout) {
    auto slot = std::make_shared<Slot>();
    slot->place = FilePlace{file, m.value};
    if (m.is_array) {
      slot->list = true;
      slot->elements.reserve(m.elements.size());
      for (const auto& e : m.elements) {
        auto element = element_from_layout(e, text, 0, file);
        if (!element) return std::unexpected(element.error());
        slot->elements.push_back(std::move(*element));
      }
    } else {
      auto parsed = core::parse_json(text.substr(m.value.begin, m.value.size()));
      if (!parsed) return std::unexpected(parsed.error().message);
      slot->value = std::make_shared<const nlohmann::json>(std::move(*parsed));
    }
    // A repeated key keeps its last value, as a parse of the whole text would.
    slots.insert_or_assign(m.key, std::move(slot));
  }
  return slots;
}

// Reads the file into the namespace; false with the reason when it cannot.
std::expected<void, std::string> load_file(const std::filesystem::path& path, RuntimeStore::Namespace& ns,
                                           std::uint64_t max_bytes) {
  // Only a regular file of a sane size: a FIFO or a device put there is
  // refused without blocking or opening it.
  auto opened = core::RegularFile::open(path.string(), max_bytes);
  if (!opened) {
    if (opened.error().kind == core::FileReadError::Kind::Os && opened.error().os_error == ENOENT) return {};
    return std::unexpected(file_error_text(opened.error()));
  }
  const auto size = static_cast<std::size_t>(opened->size());
  const int fd = opened->release();
  StoreFilePtr file = StoreFile::open(fd);
  if (size == 0) return std::unexpected(std::string("not a JSON object"));
  // Mapped for the one walk over it, then let go: nothing of the large
  // arrays stays in memory. The walk reads the small parts from the mapped
  // pages and passes over the large arrays reading the file a stretch at a
  // time into a buffer, so most pages of a large file are never touched
  // through the mapping (on a 103 MB file 12 ms against 50 ms through
  // populated mapped pages on a virtual machine).
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return std::unexpected(os_error_text(errno));
  auto slots = slots_from_file(std::string_view(static_cast<const char*>(map), size), file, fd);
  ::munmap(map, size);
  if (!slots) return std::unexpected(slots.error());
  std::lock_guard lock(ns.mutex);
  ns.file = std::move(file);
  ns.slots = std::move(*slots);
  return {};
}

// Lays out a namespace's new file front to back, knowing where each part
// lands, in one of three ways:
//  - while what it is given equals the current file byte for byte (parts
//    copied from their own place, texts that read the same), nothing is
//    written: that part of the file stays as it is;
//  - from the first difference on, the rest (the tail) is kept in memory, to
//    be written over the current file's end through the journal when the
//    whole is done, as long as the tail and the bytes it replaces stay small
//    and what stays as it is is large;
//  - else everything goes to a new file, written as it comes (parts of older
//    files copied through without reading them into memory), flushed and
//    moved over the old one.
// What the loader would not read back (a file larger than it reads, a value
// nested deeper than it reads) is refused as it is met, before it is written.
class FileWriter {
 public:
  enum class Mode : std::uint8_t { Same, Tail, Whole };
  // A change is written in place only when it keeps this much of the file.
  static constexpr std::uint64_t kKeptAtLeast = std::uint64_t{1} << 20;

  // `current`: the file's newest version and size (null when there is none).
  FileWriter(StoreFilePtr current, std::uint64_t current_size, std::filesystem::path tmp, std::uint64_t max_bytes)
      : current_(std::move(current)), current_size_(current_size), tmp_(std::move(tmp)), max_bytes_(max_bytes) {
    if (!current_) to_whole();
  }
  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  std::uint64_t at() const noexcept { return placed_ + buffer_.size(); }
  // Why the layout failed; refused() when the content itself cannot be
  // stored, rather than the disk failing.
  const StoreError& error() const noexcept { return *error_; }
  bool refused() const noexcept { return refused_; }
  Mode mode() const noexcept { return mode_; }
  std::uint64_t tail_from() const noexcept { return tail_from_; }

  std::string& text() { return buffer_; }
  void text(std::string_view s) {
    if (error_) return;
    buffer_ += s;
    buffered();
  }
  // A value that stands `indent` spaces, so indent / 2 containers, deep.
  void pretty(const nlohmann::json& value, int indent) {
    if (error_ || !nests(static_cast<std::size_t>(indent / 2), core::json_nesting(value))) return;
    core::append_pretty(buffer_, value, indent);
    buffered();
  }
  // Whether bytes nesting `nesting` levels fit where they stand `enclosing`
  // containers deep; refuses them when they do not.
  bool nests(std::size_t enclosing, std::size_t nesting) {
    if (enclosing + nesting <= kMaxStoredNesting) return true;
    refuse(nested_too_deep(enclosing + nesting));
    return false;
  }

  // Copies the bytes of `place` here; gives where they start.
  std::uint64_t copy(const FilePlace& place) {
    const std::uint64_t start = at();
    const std::uint64_t size = place.span.size();
    if (error_) return start;
    if (start + size > max_bytes_) {
      too_large();
      return start;
    }
    if (mode_ == Mode::Same) {
      if (in_own_place(place, start) && buffer_reads_the_same()) {
        placed_ += buffer_.size() + size;
        buffer_.clear();
        return start;
      }
      diverge();
    }
    if (mode_ == Mode::Tail) {
      take_buffer();
      tail_.push_back(Piece{{}, place});
      tail_bytes_ += size;
      placed_ += size;
      if (tail_bytes_ > kInPlaceBytes) to_whole();
      return start;
    }
    flush();
    if (error_) return start;
    if (place.file->in_file_below(place.span.end)) {
      copy_range(place.file->fd(), place.span.begin, size);
      return start;
    }
    // Bytes held in memory (kept aside, or not yet in any file): a buffer's
    // worth at a time, so that a large array is not copied whole first.
    for (std::uint64_t at = place.span.begin; at < place.span.end && !error_;) {
      auto got = place.file->read_some(
          at, static_cast<std::size_t>(std::min<std::uint64_t>(place.span.end - at, kFlushAt)), buffer_);
      if (!got || *got == 0) {
        unreadable(got ? std::string("its bytes end early") : got.error());
        break;
      }
      at += *got;
      flush();
    }
    return start;
  }

  // Ends the layout: in Same mode the bytes from tail_from() on are the new
  // end of the file (nothing when the file is the same), in Tail mode `tail`
  // gets them; in Whole mode the new file is flushed to the disk.
  bool finish(std::string& tail) {
    if (error_) return false;
    if (at() > max_bytes_) {
      too_large();
      return false;
    }
    if (mode_ == Mode::Same) {
      if (buffer_reads_the_same() && at() == current_size_) {
        tail_from_ = at();
        return true;
      }
      diverge();
    }
    if (mode_ == Mode::Tail) {
      take_buffer();
      tail.reserve(static_cast<std::size_t>(tail_bytes_));
      for (const auto& piece : tail_) {
        if (!piece.place) {
          tail += piece.text;
          continue;
        }
        auto bytes = piece.place.file->read(piece.place.span);
        if (!bytes) {
          unreadable(bytes.error());
          return false;
        }
        tail += *bytes;
      }
      return true;
    }
    if (!flush()) return false;
    if (::fsync(fd_) != 0) {
      fail(errno);
      return false;
    }
    return true;
  }

  // In Whole mode, the new file's descriptor (kept open for reading it).
  int release_fd() noexcept { return std::exchange(fd_, -1); }

 private:
  // A tail or a large change is written to a new file from this size on.
  static constexpr std::uint64_t kInPlaceBytes = std::uint64_t{4} << 20;
  static constexpr std::size_t kFlushAt = std::size_t{1} << 20;
  // Texts longer than this are not compared with the file: they are new.
  static constexpr std::size_t kCompareAtMost = std::size_t{64} << 10;

  struct Piece {
    std::string text;
    FilePlace place;  // or bytes of this
  };

  void fail(int err) {
    if (!error_) error_ = StoreError::io(os_error_text(err));
  }
  void refuse(StoreError why) {
    if (error_) return;
    error_ = std::move(why);
    refused_ = true;
  }
  void too_large() { refuse(file_too_large(max_bytes_)); }
  // Bytes to be copied that cannot be read: the new file would lack them.
  void unreadable(const std::string& why) {
    if (!error_) error_ = StoreError::io(fmt::format("the bytes of a stored value could not be read: {}", why));
  }

  bool in_own_place(const FilePlace& place, std::uint64_t start) const {
    return place.file->core() == current_->core() && place.span.begin == start &&
           place.span.end <= current_size_ && place.file->in_file_below(place.span.end) &&
           current_->in_file_below(place.span.end);
  }

  bool buffer_reads_the_same() const {
    if (buffer_.empty()) return true;
    if (placed_ + buffer_.size() > current_size_) return false;
    auto bytes = current_->read(ByteSpan{placed_, placed_ + buffer_.size()});
    return bytes && *bytes == buffer_;
  }

  void buffered() {
    if (at() > max_bytes_) {
      too_large();
      return;
    }
    if (mode_ == Mode::Same) {
      if (buffer_.size() > kCompareAtMost) diverge();
    } else if (mode_ == Mode::Tail) {
      if (tail_bytes_ + buffer_.size() > kInPlaceBytes) to_whole();
    } else if (buffer_.size() >= kFlushAt) {
      flush();
    }
  }

  // The first difference: the buffered text is the tail's start. Where
  // little stays as it is, a new file costs no more than the journal's
  // second flush.
  void diverge() {
    mode_ = Mode::Tail;
    tail_from_ = placed_;
    if (tail_from_ < kKeptAtLeast || current_size_ - std::min(current_size_, tail_from_) > kInPlaceBytes) to_whole();
  }

  void take_buffer() {
    if (buffer_.empty()) return;
    tail_bytes_ += buffer_.size();
    placed_ += buffer_.size();
    tail_.push_back(Piece{std::move(buffer_), {}});
    buffer_.clear();
  }

  // Everything from here on goes to a new file, starting with what the
  // current file and the tail so far hold. The temporary file a failed save
  // left is emptied here.
  void to_whole() {
    const Mode was = mode_;
    mode_ = Mode::Whole;
    fd_ = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      fail(errno);
      return;
    }
    if (was == Mode::Tail) {
      std::string pending = std::move(buffer_);
      buffer_.clear();
      if (tail_from_ > 0) copy_range(current_->fd(), 0, tail_from_);
      written_ = tail_from_;
      for (auto& piece : tail_) {
        if (piece.place) {
          copy(piece.place);
        } else {
          buffer_ = std::move(piece.text);
          flush();
        }
      }
      tail_.clear();
      buffer_ = std::move(pending);
    }
  }

  bool flush() {
    std::string_view data = buffer_;
    while (!data.empty() && !error_) {
      const ssize_t w = ::write(fd_, data.data(), data.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        fail(w < 0 ? errno : EIO);
        break;
      }
      data.remove_prefix(static_cast<std::size_t>(w));
      written_ += static_cast<std::uint64_t>(w);
    }
    placed_ = written_;
    buffer_.clear();
    return !error_;
  }

  void copy_range(int in_fd, std::uint64_t offset, std::uint64_t left) {
    auto in = static_cast<loff_t>(offset);
    while (left > 0 && !error_) {
      const ssize_t n = ::copy_file_range(in_fd, &in, fd_, nullptr, left, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        copy_by_reading(in_fd, static_cast<std::uint64_t>(in), left);
        return;
      }
      if (n <= 0) {
        fail(n < 0 ? errno : EIO);
        return;
      }
      left -= static_cast<std::uint64_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      placed_ = written_;
    }
  }

  void copy_by_reading(int in_fd, std::uint64_t offset, std::uint64_t left) {
    std::string chunk;
    while (left > 0 && !error_) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kFlushAt)));
      const ssize_t r = ::pread(in_fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        unreadable(r < 0 ? os_error_text(errno) : std::string("its bytes end early"));
        return;
      }
      chunk.resize(static_cast<std::size_t>(r));
      buffer_ = std::move(chunk);
      if (!flush()) return;
      chunk = std::string();
      offset += static_cast<std::uint64_t>(r);
      left -= static_cast<std::uint64_t>(r);
    }
  }

  StoreFilePtr current_;
  std::uint64_t current_size_ = 0;
  std::filesystem::path tmp_;
  std::uint64_t max_bytes_;
  Mode mode_ = Mode::Same;
  std::uint64_t placed_ = 0;  // bytes laid out before buffer_
  std::string buffer_;
  std::uint64_t tail_from_ = 0;
  std::vector<Piece> tail_;
  std::uint64_t tail_bytes_ = 0;
  int fd_ = -1;
  std::uint64_t written_ = 0;  // in Whole mode, bytes in the new file
  std::optional<StoreError> error_;
  bool refused_ = false;
};

std::int64_t delta_of(std::uint64_t now, std::uint64_t before) {
  return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(before);
}

// An array of an element: its bytes, laid out already, copied.
StoredArrayPtr write_array(FileWriter& w, const StoredArray& array, const StoreFilePtr& file) {
  auto out = std::make_shared<StoredArray>();
  out->count = array.count;
  out->first = array.first;
  out->last = array.last;
  // It stands in the file's object, its list and its element; its items a level deeper.
  w.nests(kArrayItemIndent / 2 - 1, array.nesting);
  const std::uint64_t start = w.copy(array.place);
  out->place = FilePlace{file, ByteSpan{start, start + array.place.span.size()}};
  return out;
}

// A list's element, four spaces deep.
ElementPtr write_element(FileWriter& w, const StoredElement& element, const StoreFilePtr& file) {
  if (element.place) {
    const std::uint64_t start = w.copy(element.place);
    return moved_element(element, file, delta_of(start, element.place.span.begin));
  }
  auto out = std::make_shared<StoredElement>();
  const std::uint64_t start = w.at();
  if (!element.is_object()) {
    out->whole = element.whole;
    w.pretty(*element.whole, 4);
  } else if (element.members.empty()) {
    w.text("{}");
  } else {
    out->members.reserve(element.members.size());
    for (std::size_t i = 0; i < element.members.size(); ++i) {
      const StoredMember& m = element.members[i];
      std::string& t = w.text();
      t += i == 0 ? "{\n      " : ",\n      ";
      core::append_json_string(t, m.key);
      t += ": ";
      StoredMember written{m.key, m.value, nullptr};
      if (m.value) {
        w.pretty(*m.value, 6);
      } else {
        written.array = write_array(w, *m.array, file);
      }
      out->members.push_back(std::move(written));
    }
    w.text("\n    }");
  }
  out->place = FilePlace{file, ByteSpan{start, w.at()}};
  return out;
}

SlotPtr write_slot(FileWriter& w, const Slot& slot, const StoreFilePtr& file) {
  auto out = std::make_shared<Slot>();
  out->value = slot.value;
  out->list = slot.list;
  if (slot.place) {
    const std::uint64_t start = w.copy(slot.place);
    const std::int64_t delta = delta_of(start, slot.place.span.begin);
    out->elements.reserve(slot.elements.size());
    for (const auto& e : slot.elements) out->elements.push_back(moved_element(*e, file, delta));
    out->place = FilePlace{file, ByteSpan{start, start + slot.place.span.size()}};
    return out;
  }
  const std::uint64_t start = w.at();
  if (!slot.list) {
    w.pretty(*slot.value, 2);
  } else if (slot.elements.empty()) {
    w.text("[]");
  } else {
    out->elements.reserve(slot.elements.size());
    for (std::size_t i = 0; i < slot.elements.size(); ++i) {
      w.text(i == 0 ? "[\n    " : ",\n    ");
      out->elements.push_back(write_element(w, *slot.elements[i], file));
    }
    w.text("\n  ]");
  }
  out->place = FilePlace{file, ByteSpan{start, w.at()}};
  return out;
}

nlohmann::json list_value(const std::vector<ElementPtr>& elements) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : elements) {
    auto value = whole_value(*e);
    if (!value) {
      log_line(fmt::format("runtime store: a stored value could not be read: {}", value.error()));
      out.push_back(nullptr);
      continue;
    }
    out.push_back(std::move(*value));
  }
  return out;
}

// Whether `current` is the file at `target`, open for writing in place; its size.
bool writable_in_place(const std::filesystem::path& target, const StoreFile& current, std::uint64_t& size) {
  StoreFileCore& core = *current.core();
  struct stat have {}, at_path {};
  if (::fstat(core.fd, &have) != 0 || ::stat(target.c_str(), &at_path) != 0) return false;
  if (have.st_dev != at_path.st_dev || have.st_ino != at_path.st_ino || !S_ISREG(have.st_mode)) return false;
  if (core.write_fd < 0) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != have.st_dev || opened.st_ino != have.st_ino) {
      ::close(fd);
      return false;
    }
    core.write_fd = fd;
  }
  size = static_cast<std::uint64_t>(have.st_size);
  return true;
}

// Writes `tail` over the file's end from `from` on: recorded in the journal
// first, then written while every older version of the file still alive
// keeps the bytes it had there.
std::expected<void, StoreError> write_in_place(RuntimeStore::Namespace& space, const std::filesystem::path& target,
                                               const StoreFile& current, std::uint64_t size, std::uint64_t from,
                                               std::string_view tail) {
  StoreFileCore& core = *current.core();
  if (!space.journal) space.journal = std::make_unique<StoreJournal>(target);
  if (auto recorded = space.journal->record(core.fd, from, tail); !recorded) {
    space.journal->clear();
    return std::unexpected(recorded.error());
  }
  auto done = [&]() -> std::expected<void, StoreError> {
    std::unique_lock lock(core.lock);
    for (const auto& weak : core.versions) {
      if (auto version = weak.lock()) {
        if (auto kept = version->keep_from(from, size); !kept) {
          // Nothing is written yet.
          space.journal->clear();
          return std::unexpected(StoreError::io(kept.error()));
        }
      }
    }
    auto put = put_file_tail(core.write_fd, from, tail);
    if (put && ::fdatasync(core.write_fd) != 0) put = std::unexpected(StoreError::io(os_error_text(errno)));
    if (put) return put;
    // The file may be cut short now: once more, else it is left to the
    // journal at the next start and no other change is written over it.
    if (put_file_tail(core.write_fd, from, tail) && ::fdatasync(core.write_fd) == 0) return {};
    std::lock_guard space_lock(space.mutex);
    space.unreadable = true;
    return put;
  }();
  if (!done) return done;
  space.journal->clear();
  return {};
}

}  // namespace

RuntimeStore::~RuntimeStore() = default;

std::expected<std::unique_ptr<RuntimeStore>, StoreError> RuntimeStore::open(const std::filesystem::path& dir,
                                                                            std::uint64_t max_file_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));
  std::unique_ptr<RuntimeStore> store(new RuntimeStore(dir, max_file_bytes));
  // The application's settings are wanted at start (the MCP autostart).
  (void)store->loaded("__app__");
  return store;
}

std::shared_ptr<RuntimeStore::Namespace> RuntimeStore::loaded(const std::string& ns) const {
  std::shared_ptr<Namespace> space;
  {
    std::lock_guard lock(mutex_);
    auto& slot = namespaces_[ns];
    if (!slot) {
      slot = std::make_shared<Namespace>();
      slot->file_name = store_file_name(ns);
      // A name that maps to the shared file of invalid names, or that is no
      // valid text, has no file of its own to read.
      slot->has_own_file = slot->file_name == ns + ".json" && is_valid_utf8(ns);
      auto& lock = file_locks_[slot->file_name];
      if (!lock) lock = std::make_shared<std::mutex>();
      slot->write_mutex = lock;
    }
    space = slot;
  }
  std::lock_guard load_lock(space->load_mutex);
  if (!space->loaded) {
    space->loaded = true;
    if (space->has_own_file) {
      const auto path = dir_ / space->file_name;
      // A change cut short by a crash is finished first.
      auto done = recover_journal(path);
      if (done) done = load_file(path, *space, max_file_bytes_);
      if (!done) {
        log_line(fmt::format("skipped {}: {}", path.string(), done.error()));
        std::lock_guard lock(space->mutex);
        space->unreadable = true;
      }
    }
  }
  return space;
}

RuntimeStore::SlotPtr RuntimeStore::find_slot(const std::string& ns, const std::string& key) const {
  auto space = loaded(ns);
  std::lock_guard lock(space->mutex);
  auto it = space->slots.find(key);
  return it == space->slots.end() ? nullptr : it->second;
}

std::optional<nlohmann::json> RuntimeStore::get(const std::string& ns, const std::string& key) const {
  auto slot = find_slot(ns, key);
  if (!slot) return std::nullopt;
  if (slot->list) return list_value(slot->elements);
  return *slot->value;
}

RuntimeStore::List RuntimeStore::get_list(const std::string& ns, const std::string& key) const {
  List out;
  auto slot = find_slot(ns, key);
  if (!slot) return out;
  out.present = true;
  if (!slot->list) return out;
  out.is_array = true;
  out.elements = slot->elements;
  return out;
}

std::expected<void, StoreError> RuntimeStore::set(const std::string& ns, const std::string& key, nlohmann::json value) {
  return store_slot(ns, key, slot_of(std::move(value)));
}

std::expected<void, StoreError> RuntimeStore::set_list(const std::string& ns, const std::string& key,
                                                       std::vector<ElementPtr> elements) {
  auto slot = std::make_shared<Slot>();
  slot->list = true;
  slot->elements = std::move(elements);
  return store_slot(ns, key, std::move(slot));
}

std::expected<void, StoreError> RuntimeStore::store_slot(const std::string& ns, const std::string& key, SlotPtr slot) {
  auto space = loaded(ns);
  std::lock_guard write_lock(*space->write_mutex);
  std::map<std::string, SlotPtr> slots;
  StoreFilePtr current;
  SlotPtr previous;
  {
    std::lock_guard lock(space->mutex);
    if (auto it = space->slots.find(key); it != space->slots.end()) previous = it->second;
    space->slots.insert_or_assign(key, std::move(slot));
    if (space->unreadable) {
      return std::unexpected(StoreError::io(
          fmt::format("{} could not be read and is kept unchanged", (dir_ / space->file_name).string())));
    }
    slots = space->slots;
    current = space->file;
  }
  const auto target = dir_ / space->file_name;
  const auto tmp = dir_ / tmp_name(space->file_name);
  // A change is written in place only into the file that is at the path.
  std::uint64_t current_size = 0;
  if (current && !writable_in_place(target, *current, current_size)) current = nullptr;
  auto file = std::make_shared<StoreFile>();  // the new version; bound to its file below
  FileWriter w(current, current_size, tmp, max_file_bytes_);
  std::map<std::string, SlotPtr> written;
  try {
    bool first = true;
    for (const auto& [k, s] : slots) {
      std::string& t = w.text();
      t += first ? "{\n  " : ",\n  ";
      first = false;
      core::append_json_string(t, k);
      t += ": ";
      written.emplace(k, write_slot(w, *s, file));
    }
    w.text(first ? "{}" : "\n}");
  } catch (const std::exception& e) {
    return std::unexpected(StoreError::json(e.what()));
  }
  std::string tail;
  if (!w.finish(tail)) {
    if (w.refused()) {
      // The value is not kept at all: held in memory, it would be written
      // with the next change of the namespace and refused again, and that
      // change with it. What the refused layout wrote is of no use.
      std::lock_guard lock(space->mutex);
      if (previous)
        space->slots.insert_or_assign(key, std::move(previous));
      else
        space->slots.erase(key);
      if (w.mode() == FileWriter::Mode::Whole) (void)::unlink(tmp.c_str());
    }
    return std::unexpected(w.error());
  }
  if (w.mode() == FileWriter::Mode::Whole) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(StoreError::io(os_error_text(errno)));
    file->bind(std::make_shared<StoreFileCore>(w.release_fd()));
    // Beside a file large enough for changes in place, the journal is made
    // now, so that the first such change need not flush the folder too. A
    // failure here is met again by that change.
    if (w.at() >= FileWriter::kKeptAtLeast) {
      if (!space->journal) space->journal = std::make_unique<StoreJournal>(target);
      (void)space->journal->open();
    }
  } else {
    if (w.tail_from() != current_size || !tail.empty()) {
      if (auto done = write_in_place(*space, target, *current, current_size, w.tail_from(), tail); !done)
        return std::unexpected(done.error());
    }
    file->bind(current->core());
  }
  const bool renamed = w.mode() == FileWriter::Mode::Whole;
  {
    std::lock_guard lock(space->mutex);
    space->file = std::move(file);
    space->slots = std::move(written);
  }
  // The new file is in place and read from here on; a failed flush of the
  // folder still fails the save, as its name may not survive a power cut.
  if (renamed) return sync_folder_of(target);
  return {};
}

McpConfig RuntimeStore::mcp_config() const {
  if (auto stored = get("__app__", "mcp")) {
    if (auto config = mcp_config_from_json(*stored)) return *config;
  }
  return McpConfig{};
}

}  // namespace korvidane::host
