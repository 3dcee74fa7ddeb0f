#pragma once
// The simulated controller's tags and the CIP services it answers.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "io/clx/cip.hpp"

namespace korvidane::io::clx {

// Caps of the simulated controller, so one client cannot exhaust it.
inline constexpr std::size_t kMaxTagBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxStoreBytes = std::size_t{32} << 20;  // all tags' data together
inline constexpr std::size_t kMaxTags = 65536;
inline constexpr std::size_t kMaxServiceEntries = 200;  // requests in one Multiple Service Packet
inline constexpr std::size_t kReadFragmentBytes = 480;  // value bytes of one read reply
inline constexpr std::size_t kMaxReplyBytes = 4000;     // one whole CIP reply

struct ClxTag {
  std::string name;
  core::Bytes epath;
  core::Bytes data;
  CipType type{0xC4, 0};
};

class ClxTagStore {
 public:
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }

  // Under lock():
  ClxTag* find_by_path(std::span<const std::uint8_t> epath);
  ClxTag* find_by_name(std::string_view name);
  // A new tag; a name already taken by a tag of another path gets a suffix,
  // so no existing tag is ever replaced. Null when the store is full.
  ClxTag* add(std::string name, core::Bytes epath, CipType type);
  const std::vector<ClxTag>& tags() const { return tags_; }
  // Whether data of `from` bytes may grow to `to` bytes within kMaxStoreBytes.
  bool has_room(std::size_t from, std::size_t to) const { return to <= from || total_ + (to - from) <= kMaxStoreBytes; }
  // Grows the tag's data to at least `size` bytes with zeros, counted in the
  // store's total; clients' writes ask has_room first, the connection's own
  // variables grow regardless.
  void grow(ClxTag& tag, std::size_t size);
  std::size_t total_bytes() const { return total_; }

 private:
  mutable std::mutex mutex_;
  std::vector<ClxTag> tags_;
  // EPATH bytes as a string, hashed: a read looks a tag up by path for every
  // request of a Multiple Service Packet, without building a key.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };
  std::unordered_map<std::string, std::size_t, PathHash, std::equal_to<>> by_path_;
  std::map<std::string, std::size_t, std::less<>> by_name_;
  std::size_t total_ = 0;
};

// The name a tag created through `epath` gets: its symbolic and element
// segments as text (Motor.Speed, Grid[1][2]), else "tag_" and the path length.
std::string name_from_path(std::span<const std::uint8_t> epath);

// Answers one CIP message against the store (held locked by the caller).
// Never fails: a bad request gets an error reply.
core::Bytes handle_cip_request(std::span<const std::uint8_t> message, ClxTagStore& store);

}  // namespace korvidane::io::clx
