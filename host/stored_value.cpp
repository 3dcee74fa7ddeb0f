#include "host/stored_value.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/json.hpp"
#include "host/store_files.hpp"

namespace korvidane::host {

StoreFileCore::~StoreFileCore() {
  if (fd >= 0) ::close(fd);
  if (write_fd >= 0) ::close(write_fd);
}

std::shared_ptr<StoreFile> StoreFile::open(int fd) {
  auto file = std::make_shared<StoreFile>();
  file->bind(std::make_shared<StoreFileCore>(fd));
  return file;
}

std::shared_ptr<StoreFile> StoreFile::in_memory(std::string bytes) {
  auto file = std::make_shared<StoreFile>();
  file->kept_from_ = 0;
  file->kept_ = std::move(bytes);
  file->bind(std::make_shared<StoreFileCore>(-1));
  return file;
}

std::shared_ptr<StoreFile> StoreFile::split(int fd, std::uint64_t in_file, std::string rest) {
  auto file = std::make_shared<StoreFile>();
  file->kept_from_ = in_file;
  file->kept_ = std::move(rest);
  file->bind(std::make_shared<StoreFileCore>(fd));
  return file;
}

void StoreFile::bind(std::shared_ptr<StoreFileCore> core) {
  core_ = std::move(core);
  std::unique_lock lock(core_->lock);
  std::erase_if(core_->versions, [](const auto& v) { return v.expired(); });
  core_->versions.push_back(weak_from_this());
}

bool StoreFile::in_file_below(std::uint64_t end) const {
  std::shared_lock lock(core_->lock);
  return end <= kept_from_;
}

namespace {

// pread until `size` bytes or the end of the file; gives how many.
std::expected<std::size_t, int> pread_all(int fd, char* to, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t r = ::pread(fd, to + got, size - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(errno);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace

std::expected<void, std::string> StoreFile::keep_from(std::uint64_t offset, std::uint64_t file_size) const {
  if (offset >= kept_from_) return {};
  const std::uint64_t end = std::min(kept_from_, file_size);
  std::string bytes(static_cast<std::size_t>(end > offset ? end - offset : 0), '\0');
  auto got = pread_all(core_->fd, bytes.data(), bytes.size(), offset);
  if (!got) return std::unexpected(os_error_text(got.error()));
  if (*got != bytes.size()) return std::unexpected(std::string("the file is shorter than its index"));
  kept_.insert(0, bytes);
  kept_from_ = offset;
  return {};
}

std::expected<std::size_t, std::string> StoreFile::read_some(std::uint64_t offset, std::size_t size,
                                                             std::string& out) const {
  std::shared_lock lock(core_->lock);
  const std::size_t old = out.size();
  out.resize(old + size);
  std::size_t got = 0;
  if (offset < kept_from_) {
    const auto from_file = static_cast<std::size_t>(std::min<std::uint64_t>(size, kept_from_ - offset));
    auto read = pread_all(core_->fd, out.data() + old, from_file, offset);
    if (!read) {
      out.resize(old);
      return std::unexpected(os_error_text(read.error()));
    }
    got = *read;
    if (got < from_file) {
      out.resize(old + got);
      return got;
    }
  }
  if (got < size && kept_from_ != UINT64_MAX) {
    const std::uint64_t at = offset + got - kept_from_;
    if (at < kept_.size()) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - got, kept_.size() - at));
      std::memcpy(out.data() + old + got, kept_.data() + at, n);
      got += n;
    }
  }
  out.resize(old + got);
  return got;
}

std::expected<std::string, std::string> StoreFile::read(ByteSpan span) const {
  std::string out;
  auto got = read_some(span.begin, span.size(), out);
  if (!got) return std::unexpected(got.error());
  if (*got != span.size()) return std::unexpected(std::string("the file is shorter than its index"));
  return out;
}

const StoredMember* StoredElement::member(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

const nlohmann::json* StoredElement::field(std::string_view key) const {
  const StoredMember* m = member(key);
  return m != nullptr && m->value ? m->value.get() : nullptr;
}

const StoredArray* StoredElement::array_field(std::string_view key) const {
  const StoredMember* m = member(key);
  return m != nullptr ? m->array.get() : nullptr;
}

bool StoredElement::repeats_a_key() const {
  std::unordered_set<std::string_view> seen;
  for (const auto& m : members)
    if (!seen.insert(m.key).second) return true;
  return false;
}

StoredArrayPtr array_of(nlohmann::json value, const std::filesystem::path& scratch) {
  StoredArrayBuilder out(scratch);
  for (auto& item : value.get_ref<nlohmann::json::array_t&>()) out.push_back(std::move(item));
  return std::move(out).finish();
}

ElementPtr element_of(nlohmann::json value, const std::filesystem::path& scratch) {
  auto out = std::make_shared<StoredElement>();
  if (!value.is_object()) {
    out->whole = std::make_shared<const nlohmann::json>(std::move(value));
    return out;
  }
  auto& object = value.get_ref<nlohmann::json::object_t&>();
  out->members.reserve(object.size());
  for (auto& [key, v] : object) {
    StoredMember m{key, nullptr, nullptr};
    if (v.is_array()) {
      m.array = array_of(std::move(v), scratch);
    } else {
      m.value = std::make_shared<const nlohmann::json>(std::move(v));
    }
    out->members.push_back(std::move(m));
  }
  return out;
}

namespace {

ElementPtr with_stored_member(const ElementPtr& element, StoredMember m) {
  if (!element->is_object()) return element;
  auto out = std::make_shared<StoredElement>();
  out->members = element->members;
  for (auto it = out->members.rbegin(); it != out->members.rend(); ++it) {
    if (it->key == m.key) {
      *it = std::move(m);
      return out;
    }
  }
  out->members.push_back(std::move(m));
  return out;
}

}  // namespace

ElementPtr with_member(const ElementPtr& element, const std::string& key, nlohmann::json value) {
  if (value.is_array()) return with_stored_member(element, StoredMember{key, nullptr, array_of(std::move(value))});
  return with_stored_member(element,
                            StoredMember{key, std::make_shared<const nlohmann::json>(std::move(value)), nullptr});
}

ElementPtr with_member(const ElementPtr& element, const std::string& key, StoredArrayPtr array) {
  return with_stored_member(element, StoredMember{key, nullptr, std::move(array)});
}

StoredArrayBuilder::StoredArrayBuilder(StoredArrayBuilder&& other) noexcept
    : text_(std::move(other.text_)),
      scratch_(std::move(other.scratch_)),
      fd_(std::exchange(other.fd_, -1)),
      in_file_(std::exchange(other.in_file_, 0)),
      item_nesting_(std::exchange(other.item_nesting_, 0)),
      count_(std::exchange(other.count_, 0)),
      first_(std::move(other.first_)),
      last_(std::move(other.last_)) {}

StoredArrayBuilder& StoredArrayBuilder::operator=(StoredArrayBuilder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    text_ = std::move(other.text_);
    scratch_ = std::move(other.scratch_);
    fd_ = std::exchange(other.fd_, -1);
    in_file_ = std::exchange(other.in_file_, 0);
    item_nesting_ = std::exchange(other.item_nesting_, 0);
    count_ = std::exchange(other.count_, 0);
    first_ = std::move(other.first_);
    last_ = std::move(other.last_);
  }
  return *this;
}

StoredArrayBuilder::~StoredArrayBuilder() {
  if (fd_ >= 0) ::close(fd_);
}

void StoredArrayBuilder::push_back(nlohmann::json item) {
  text_ += count_ == 0 ? kArrayOpen : kArraySeparator;
  core::append_pretty(text_, item, kArrayItemIndent);
  item_nesting_ = std::max(item_nesting_, core::json_nesting(item));
  if (count_ == 0) {
    first_ = std::make_shared<const nlohmann::json>(std::move(item));
  } else {
    last_ = std::move(item);
  }
  ++count_;
  if (text_.size() >= kSpillBytes && !scratch_.empty()) spill();
}

void StoredArrayBuilder::spill() {
  if (fd_ < 0) {
    // Unnamed: the file goes with its last descriptor, whatever ends the program.
    fd_ = ::open(scratch_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      scratch_.clear();
      return;
    }
  }
  std::size_t written = 0;
  while (written < text_.size()) {
    const ssize_t w = ::pwrite(fd_, text_.data() + written, text_.size() - written, static_cast<off_t>(in_file_));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The disk is full, say: what the file took stays there, the rest
      // and all that follows in memory.
      scratch_.clear();
      break;
    }
    written += static_cast<std::size_t>(w);
    in_file_ += static_cast<std::uint64_t>(w);
  }
  // What went out leaves memory at once, a short write's part included.
  text_.erase(0, written);
}

StoredArrayPtr StoredArrayBuilder::finish() && {
  auto out = std::make_shared<StoredArray>();
  out->count = count_;
  text_ += count_ == 0 ? std::string_view("[]") : kArrayClose;
  if (count_ != 0) {
    out->first = first_;
    out->last = count_ == 1 ? first_ : std::make_shared<const nlohmann::json>(std::move(last_));
  }
  out->nesting = 1 + item_nesting_;
  const std::uint64_t size = in_file_ + text_.size();
  if (fd_ >= 0) {
    if (!scratch_.empty()) spill();
    auto file = text_.empty() ? StoreFile::open(std::exchange(fd_, -1))
                              : StoreFile::split(std::exchange(fd_, -1), in_file_, std::move(text_));
    out->place = FilePlace{std::move(file), ByteSpan{0, size}};
    return out;
  }
  out->place = FilePlace{StoreFile::in_memory(std::move(text_)), ByteSpan{0, size}};
  return out;
}

std::expected<nlohmann::json, std::string> whole_array(const StoredArray& array) {
  auto text = array.place.file->read(array.place.span);
  if (!text) return std::unexpected(text.error());
  auto parsed = core::parse_json(*text);
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

std::expected<nlohmann::json, std::string> whole_value(const StoredElement& element) {
  if (!element.is_object()) return *element.whole;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& m : element.members) {
    if (m.value) {
      out[m.key] = *m.value;
      continue;
    }
    auto array = whole_array(*m.array);
    if (!array) return std::unexpected(array.error());
    out[m.key] = std::move(*array);
  }
  return out;
}

StoredArrayCursor::StoredArrayCursor(StoredArrayPtr array, std::size_t read_ahead)
    : array_(std::move(array)), read_ahead_(read_ahead == 0 ? 1 : read_ahead) {}

void StoredArrayCursor::rewind() {
  index_ = 0;
  buffer_.clear();
  pos_ = 0;
  file_next_ = 0;
  started_ = false;
}

std::expected<std::optional<nlohmann::json>, std::string> StoredArrayCursor::next() {
  if (index_ >= array_->count) return std::optional<nlohmann::json>{};
  const FilePlace& place = array_->place;
  if (!started_) {
    file_next_ = place.span.begin + 1;  // past '['
    started_ = true;
  }
  // Reads on from the file; false at the array's end.
  const auto fill = [&]() -> std::expected<bool, std::string> {
    if (file_next_ >= place.span.end) return false;
    buffer_.erase(0, pos_);
    pos_ = 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::max(read_ahead_, buffer_.size()), place.span.end - file_next_));
    auto got = place.file->read_some(file_next_, want, buffer_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(std::string("the file is shorter than its index"));
    file_next_ += *got;
    return true;
  };
  for (;;) {
    // Separators between elements: white space and one comma.
    while (pos_ < buffer_.size() &&
           (buffer_[pos_] == ' ' || buffer_[pos_] == '\n' || buffer_[pos_] == '\r' || buffer_[pos_] == '\t' ||
            buffer_[pos_] == ','))
      ++pos_;
    if (pos_ < buffer_.size()) {
      const std::string_view rest(buffer_.data() + pos_, buffer_.size() - pos_);
      auto end = skip_json_value(rest, 4);
      // An element that is cut off by the end of the buffer is read again
      // once more bytes are in.
      const bool complete = end && (*end < rest.size() || file_next_ >= place.span.end);
      if (complete) {
        auto parsed = core::parse_json(rest.substr(0, *end));
        if (!parsed) return std::unexpected(parsed.error().message);
        pos_ += *end;
        ++index_;
        return std::optional<nlohmann::json>{std::move(*parsed)};
      }
      if (!end && file_next_ >= place.span.end) return std::unexpected(end.error());
    }
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(std::string("the array ends before its last element"));
  }
}

namespace {

std::expected<SharedJson, std::string> parse_part(std::string_view text, std::uint64_t base, ByteSpan span) {
  auto parsed = core::parse_json(text.substr(static_cast<std::size_t>(span.begin - base), span.size()));
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::make_shared<const nlohmann::json>(std::move(*parsed));
}

}  // namespace

std::expected<ElementPtr, std::string> element_from_layout(const ValueLayout& layout, std::string_view text,
                                                           std::uint64_t base, const StoreFilePtr& file) {
  auto out = std::make_shared<StoredElement>();
  out->place = FilePlace{file, layout.span};
  if (!layout.is_object) {
    auto whole = parse_part(text, base, layout.span);
    if (!whole) return std::unexpected(whole.error());
    out->whole = std::move(*whole);
    return out;
  }
  out->members.reserve(layout.members.size());
  for (const auto& m : layout.members) {
    StoredMember member{m.key, nullptr, nullptr};
    if (m.is_array) {
      auto array = std::make_shared<StoredArray>();
      array->count = m.array.count;
      array->place = FilePlace{file, m.array.span};
      if (m.array.count != 0) {
        auto first = parse_part(text, base, m.array.first);
        if (!first) return std::unexpected(first.error());
        auto last = parse_part(text, base, m.array.last);
        if (!last) return std::unexpected(last.error());
        array->first = std::move(*first);
        array->last = std::move(*last);
      }
      member.array = std::move(array);
    } else {
      auto value = parse_part(text, base, m.value);
      if (!value) return std::unexpected(value.error());
      member.value = std::move(*value);
    }
    out->members.push_back(std::move(member));
  }
  return out;
}

namespace {

ByteSpan moved(ByteSpan span, std::int64_t delta) {
  return ByteSpan{static_cast<std::uint64_t>(static_cast<std::int64_t>(span.begin) + delta),
                  static_cast<std::uint64_t>(static_cast<std::int64_t>(span.end) + delta)};
}

}  // namespace

ElementPtr moved_element(const StoredElement& element, const StoreFilePtr& file, std::int64_t delta) {
  auto out = std::make_shared<StoredElement>();
  out->whole = element.whole;
  out->place = FilePlace{file, moved(element.place.span, delta)};
  out->members.reserve(element.members.size());
  for (const auto& m : element.members) {
    StoredMember member{m.key, m.value, nullptr};
    if (m.array) {
      auto array = std::make_shared<StoredArray>(*m.array);
      array->place = FilePlace{file, moved(m.array->place.span, delta)};
      member.array = std::move(array);
    }
    out->members.push_back(std::move(member));
  }
  return out;
}

}  // namespace korvidane::host
