#pragma once
// The redo journal of a change written in place over the end of a store file.
//
// A small change near a large file's end (a snapshot taken beside a
// recording of a million items) is written over the file's last bytes
// instead of into a whole new file. Before the file is touched, the new
// bytes, where they go and a checksum are written to "<file>.journal" and
// flushed to the disk; then the file is written, cut and flushed, and the
// journal emptied. A crash in between leaves either an incomplete record
// (the file was not touched yet: it is dropped) or a complete one, which is
// written again when the file is next opened. A record names the file's
// inode and a checksum of the bytes before its offset, so that it is never
// applied to another file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/store_files.hpp"

namespace korvidane::host {

std::filesystem::path journal_path(const std::filesystem::path& target);

class StoreJournal {
 public:
  explicit StoreJournal(std::filesystem::path target) : target_(std::move(target)) {}
  ~StoreJournal();
  StoreJournal(const StoreJournal&) = delete;
  StoreJournal& operator=(const StoreJournal&) = delete;

  // Opens the journal, made (and its name flushed to the disk) when there
  // is none yet.
  std::expected<void, StoreError> open();
  // Records that `bytes` replace the end of the file open as `file_fd`
  // from `offset` on, durably.
  std::expected<void, StoreError> record(int file_fd, std::uint64_t offset, std::string_view bytes);
  // Once the change is on the disk: the record is no longer needed.
  void clear();

 private:
  std::filesystem::path target_;
  int fd_ = -1;
};

// Writes `bytes` at `offset` and cuts the file after them (not flushed).
std::expected<void, StoreError> put_file_tail(int fd, std::uint64_t offset, std::string_view bytes);

// Before the file is read: writes a complete journal record again and
// empties the journal. An error when a complete record could not be
// written (the file must then not be read as it is).
std::expected<void, std::string> recover_journal(const std::filesystem::path& target);

}  // namespace korvidane::host
