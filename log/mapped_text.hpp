#pragma once
// A file's text mapped into memory copy-on-write, for a reading that parses a large file
// once in place and keeps none of its bytes: the pages come from the page cache instead
// of being copied into fresh memory. A byte after the text is always NUL.
//
// A file that is cut short while it is mapped would make reading its lost pages raise
// SIGBUS. While a MappedText lives, such a fault is caught: the page reads as zeros from
// then on and damaged() turns true, so the reader can refuse what it parsed. SIGBUS of
// any other cause goes to the handler that was there before.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvidane::log {

class MappedText {
 public:
  MappedText() = default;
  MappedText(MappedText&& other) noexcept;
  MappedText& operator=(MappedText&& other) noexcept;
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  ~MappedText();

  // Maps the regular file with this descriptor, `size` bytes long; the error is the reason.
  static std::expected<MappedText, std::string> map(int fd, std::size_t size);

  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_, size_}; }
  // Whether part of the file went away while it was mapped (those bytes read as zeros).
  bool damaged() const noexcept;

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes of address space, whole pages
  int slot_ = -1;           // the guarded range this mapping holds
};

}  // namespace korvidane::log
