/*
 * Answers CIP request messages against an in-memory set of tags, the way a controller would.
 * handle_cip_request passes a message to handle, which splits off the path and picks a service;
 * Unconnected Send and the Multiple Service Packet unwrap their contents and come back through
 * handle with a changed Context. Reads and writes find a tag by the exact bytes of its path, and a
 * write to an unknown path creates the tag. The store keeps tags in a vector, with two maps from
 * path and name to index, so all three must change together. The caller must hold the store's lock
 * throughout.
 */
#include "io/clx/tag_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace korvidane::io::clx {

namespace {

// Describes what surrounds the message being handled. Wrapping services change a copy, so nothing
// leaks back to the outer message or on to a later one.
struct Context {
  int depth = 0;                           // Unconnected Send levels around the message
  bool embedded = false;                   // inside a Multiple Service Packet
  std::size_t chunk = kReadFragmentBytes;  // value bytes a read reply may carry
};

// Reply header: the service code with its top bit set, a reserved zero, the status, and the number
// of extended status words. A failed 0x4C request thus answers 0xCC, 0, status, 0.
core::Bytes error_reply(std::uint8_t service, std::uint8_t st) {
  return {static_cast<std::uint8_t>(service | 0x80), 0, st, 0};
}

// General error with one word of extended status (0x2105: beyond the end of the tag).
core::Bytes extended_error(std::uint8_t service, std::uint16_t ext) {
  // The trailing 1 announces the single 16-bit word appended below; a parser uses it to find where
  // the data begins.
  core::Bytes r{static_cast<std::uint8_t>(service | 0x80), 0, status::kGeneralError, 1};
  core::WireWriter w(r);
  w.u16le(ext);
  return r;
}

core::Bytes ok_reply(std::uint8_t service) { return {static_cast<std::uint8_t>(service | 0x80), 0, 0, 0}; }

// Decides whether path text can serve as a tag name. Empty text passes.
bool is_utf8(std::span<const std::uint8_t> s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::uint8_t c = s[i];
    // n is the number of continuation bytes the lead byte calls for; 9 marks a byte that cannot
    // start a character.
    const std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    // The lead byte and its n followers must fit in what is left, so the loop below stays inside
    // the span.
    if (n == 9 || s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// Declared early because the wrapping services and handle call each other. The checks on depth and
// embedded bound that recursion.
core::Bytes handle(std::span<const std::uint8_t> msg, ClxTagStore& store, Context ctx);

// Serves both read services; the plain one is a fragmented read from offset 0. A 1000-byte value
// with a 480-byte chunk comes back as 480, 480 and 40 bytes at offsets 0, 480 and 960, the first
// two marked as partial.
core::Bytes read_tag(std::uint8_t service, std::span<const std::uint8_t> path, std::span<const std::uint8_t> data,
               ClxTagStore& store, const Context& ctx) {
  const bool fragmented = service == svc::kReadTagFragmented;
  if (data.size() < (fragmented ? 6u : 2u)) return error_reply(service, status::kNotEnoughData);
  ClxTag* tag = store.find_by_path(path);
  if (!tag) return error_reply(service, status::kPathUnknown);
  // A count of 0 is read as one element.
  const std::size_t count = std::max<std::size_t>(core::WireReader(data).u16le_at(0), 1);
  const std::size_t offset = fragmented ? core::WireReader(data).u32le_at(2) : 0;
  const std::size_t elem = cip_element_size(tag->type);
  // A type of unknown element size has no usable count, so the whole tag is wanted instead.
  const std::size_t want = elem ? count * elem : tag->data.size();
  // Also refuses a tag without data, since offset 0 is then already at the end. Past this line at
  // least one byte is returned.
  if (want > tag->data.size() || offset >= want) return extended_error(service, 0x2105);
  const std::size_t n = std::min(want - offset, ctx.chunk);
  core::Bytes r;
  // Four header bytes plus at most four for the type, as a structure's code is followed by its
  // handle.
  r.reserve(8 + n);
  r = {static_cast<std::uint8_t>(service | 0x80), 0, offset + n < want ? status::kPartialTransfer : status::kSuccess, 0};
  put_type(r, tag->type);
  r.insert(r.end(), tag->data.begin() + static_cast<std::ptrdiff_t>(offset),
           tag->data.begin() + static_cast<std::ptrdiff_t>(offset + n));
  return r;
}

// Creates the tag if the path is new, otherwise overwrites bytes from the offset on. The tag grows
// when needed but never shrinks, so a shorter write leaves the old tail in place.
core::Bytes write_tag(std::uint8_t service, std::span<const std::uint8_t> path, std::span<const std::uint8_t> data,
                ClxTagStore& store) {
  const bool fragmented = service == svc::kWriteTagFragmented;
  CipType type{core::WireReader(data).u16le_at(0), 0};
  std::size_t at = 2;
  // A structure type takes four bytes, code and handle, which moves every later field by two.
  if (type.code == kStructType) {
    type.handle = core::WireReader(data).u16le_at(2);
    at = 4;
  }
  // The element count is skipped: the number of value bytes in the message decides how much is
  // written.
  at += fragmented ? 6 : 2;  // element count [, byte offset]
  if (data.size() < at) return error_reply(service, status::kNotEnoughData);
  // The byte offset is the last four bytes before the value, hence at - 4 for both type lengths.
  const std::size_t offset = fragmented ? core::WireReader(data).u32le_at(at - 4) : 0;
  const auto value = data.subspan(at);
  const std::size_t end = offset + value.size();
  // The offset is tested by itself too, so a sum that wrapped where size_t has 32 bits could not
  // pass.
  if (offset > kMaxTagBytes || end > kMaxTagBytes) return error_reply(service, status::kTooMuchData);
  ClxTag* tag = store.find_by_path(path);
  const std::size_t had = tag ? tag->data.size() : 0;
  // A tag holds at least one whole element: a first fragment of 4 bytes for an 88-byte string type
  // makes 88 bytes, the rest zero.
  const std::size_t size = std::max({had, end, std::min(cip_element_size(type), kMaxTagBytes)});
  // Resource unavailable: the store is full, by tags or by their bytes.
  if (!store.has_room(had, size)) return error_reply(service, 0x02);
  // Comes after the room check, so a refused write leaves no empty tag behind.
  if (!tag) tag = store.add(name_from_path(path), core::Bytes(path.begin(), path.end()), type);
  if (!tag) return error_reply(service, 0x02);
  // The latest write sets the type, and later reads compute their element size from it.
  tag->type = type;
  store.grow(*tag, size);
  std::copy(value.begin(), value.end(), tag->data.begin() + static_cast<std::ptrdiff_t>(offset));
  return ok_reply(service);
}

// The data is a mask size n, then n OR bytes, then n AND bytes. With OR 0x08 and AND 0xF7, a byte
// 0x01 becomes (0x01 & 0xF7) | 0x08 = 0x09. All checks precede the loop, so a refused request
// changes nothing.
core::Bytes read_modify_write(std::span<const std::uint8_t> path, std::span<const std::uint8_t> data, ClxTagStore& store) {
  const std::uint8_t service = svc::kReadModifyWrite;
  const std::size_t n = core::WireReader(data).u16le_at(0);
  if (data.size() < 2 + 2 * n) return error_reply(service, status::kNotEnoughData);
  ClxTag* tag = store.find_by_path(path);
  if (!tag) return error_reply(service, status::kPathUnknown);
  if (n > tag->data.size()) return extended_error(service, 0x2105);
  for (std::size_t i = 0; i < n; ++i)
    tag->data[i] = static_cast<std::uint8_t>((tag->data[i] & data[2 + n + i]) | data[2 + i]);
  return ok_reply(service);
}

// Runs the packed requests in order and gathers one reply for each; a failed one does not stop
// those after it.
core::Bytes multiple_service(std::span<const std::uint8_t> data, ClxTagStore& store, const Context& ctx) {
  const std::uint8_t service = svc::kMultipleService;
  // One Multiple Service Packet inside another is not a request a controller takes.
  if (ctx.embedded) return error_reply(service, status::kServiceNotSupported);
  if (data.size() < 2) return error_reply(service, status::kNotEnoughData);
  const std::size_t count = core::WireReader(data).u16le_at(0);
  if (count > kMaxServiceEntries) return error_reply(service, status::kTooMuchData);
  if (data.size() < 2 + 2 * count) return error_reply(service, status::kNotEnoughData);
  // Copying ctx keeps the Unconnected Send depth; embedded then makes both wrapping services
  // refuse to run inside this packet.
  Context inner = ctx;
  inner.embedded = true;
  // Each read shares the reply evenly; longer values come back in fragments.
  if (count)
    inner.chunk = std::clamp<std::size_t>((kMaxReplyBytes - 2 - 2 * count) / count, 9, kReadFragmentBytes + 8) - 8;
  std::vector<core::Bytes> replies;
  replies.reserve(count);
  bool failed = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = core::WireReader(data).u16le_at(2 + 2 * i);
    // An entry has no length of its own: it ends where the next begins, the last one at the end of
    // the data.
    const std::size_t end = i + 1 < count ? core::WireReader(data).u16le_at(2 + 2 * (i + 1)) : data.size();
    std::span<const std::uint8_t> msg;
    // Offsets that run backwards or past the end leave msg empty, which handle answers with an
    // error, so replies still line up with requests.
    if (begin <= end && end <= data.size()) msg = data.subspan(begin, end - begin);
    replies.push_back(handle(msg, store, inner));
    // Byte 2 is the status; every reply built here has at least four bytes.
    const std::uint8_t st = replies.back()[2];
    // A partial read is a normal result and must not mark the whole packet as failed.
    failed = failed || (st != status::kSuccess && st != status::kPartialTransfer);
  }
  core::Bytes r{static_cast<std::uint8_t>(service | 0x80), 0, failed ? status::kEmbeddedServiceError : status::kSuccess, 0};
  core::WireWriter w(r);
  w.u16le(static_cast<std::uint16_t>(count));
  // Offsets count from the service count field, so the first reply follows the count and the
  // table: with two requests, at 6.
  std::size_t offset = 2 + 2 * count;
  for (const core::Bytes& x : replies) {
    w.u16le(static_cast<std::uint16_t>(offset));
    offset += x.size();
  }
  if (offset + 4 > kMaxReplyBytes + 512) return error_reply(service, status::kReplyTooLarge);
  for (const core::Bytes& x : replies) r.insert(r.end(), x.begin(), x.end());
  return r;
}

// The large form has 32-bit connection parameters instead of 16-bit ones, two fields at two extra
// bytes each: 40 fixed bytes against 36, and the T->O interval at 30 instead of 28.
core::Bytes forward_open(std::uint8_t service, std::span<const std::uint8_t> data) {
  const bool large = service == svc::kLargeForwardOpen;
  // Up to and including the connection path size.
  const std::size_t fixed = large ? 40 : 36;
  if (data.size() < fixed) return error_reply(service, status::kNotEnoughData);
  // Shared by all callers whatever store they lock, hence atomic.
  static std::atomic<std::uint32_t> next_id{0x20000002};
  core::Bytes r{static_cast<std::uint8_t>(service | 0x80), 0, 0, 0};
  core::WireReader in(data);  // at least `fixed` bytes: none of its reads can fail
  core::WireWriter w(r);
  w.u32le(next_id.fetch_add(2));                            // O->T id: the target's choice
  w.u32le(in.u32le_at(6));                                  // T->O id: the originator's
  r.insert(r.end(), data.begin() + 10, data.begin() + 18);  // connection serial, vendor, originator serial
  w.u32le(in.u32le_at(22));                                 // O->T interval as requested
  w.u32le(in.u32le_at(large ? 30 : 28));
  r.push_back(0);  // application reply size
  r.push_back(0);
  return r;
}

// Echoes the identifying fields of the request; no connection is looked up, since forward_open
// records none.
core::Bytes forward_close(std::span<const std::uint8_t> data) {
  if (data.size() < 10) return error_reply(svc::kForwardClose, status::kNotEnoughData);
  core::Bytes r{static_cast<std::uint8_t>(svc::kForwardClose | 0x80), 0, 0, 0};
  r.insert(r.end(), data.begin() + 2, data.begin() + 10);  // connection serial, vendor, originator serial
  r.push_back(0);
  r.push_back(0);
  return r;
}

// Unwraps the message and returns its reply as it is, without a header of its own. The route after
// the message is not read.
core::Bytes unconnected_send(std::span<const std::uint8_t> data, ClxTagStore& store, const Context& ctx) {
  if (ctx.depth > 0 || ctx.embedded) return error_reply(svc::kUnconnectedSend, status::kServiceNotSupported);
  if (data.size() < 4) return error_reply(svc::kUnconnectedSend, status::kNotEnoughData);
  // The message-size field, not the item length: clients pad odd messages.
  const std::size_t size = core::WireReader(data).u16le_at(2);
  if (4 + size > data.size()) return error_reply(svc::kUnconnectedSend, status::kNotEnoughData);
  Context inner = ctx;
  inner.depth = ctx.depth + 1;
  return handle(data.subspan(4, size), store, inner);
}

core::Bytes identity(std::uint8_t service) {
  core::Bytes r{static_cast<std::uint8_t>(service | 0x80), 0, 0, 0};
  core::WireWriter w(r);
  w.u16le(1);       // vendor: Rockwell Automation/Allen-Bradley
  w.u16le(0x0E);    // device type: programmable logic controller
  w.u16le(0x00A6);  // product code
  r.push_back(33);     // revision
  r.push_back(11);
  w.u16le(0x3060);  // status: owned, configured, run mode
  w.u32le(0x00C1A5E1);
  const std::string_view name = "1756-L83E/B";
  r.push_back(static_cast<std::uint8_t>(name.size()));
  r.insert(r.end(), name.begin(), name.end());
  return r;
}

// The four-iterator form compares lengths as well, so a longer path that merely starts with the
// expected one does not match.
bool is_path(std::span<const std::uint8_t> path, const core::Bytes& expected) {
  return std::equal(path.begin(), path.end(), expected.begin(), expected.end());
}

// Some service codes have two meanings, told apart by whether the path addresses the Connection
// Manager.
core::Bytes handle(std::span<const std::uint8_t> msg, ClxTagStore& store, Context ctx) {
  if (msg.size() < 2) return error_reply(0, status::kNotEnoughData);
  const std::uint8_t service = msg[0];
  // The path size is given in 16-bit words: 3 means 6 bytes.
  const std::size_t path_len = 2 * static_cast<std::size_t>(msg[1]);
  if (2 + path_len > msg.size()) return error_reply(service, status::kPathSegmentError);
  const auto path = msg.subspan(2, path_len);
  const auto data = msg.subspan(2 + path_len);
  const bool cm = is_path(path, kConnectionManagerPath);
  switch (service) {
    case svc::kMultipleService:
      return is_path(path, kMessageRouterPath) ? multiple_service(data, store, ctx)
                                               : error_reply(service, status::kPathUnknown);
    case svc::kReadTag: return read_tag(service, path, data, store, ctx);
    case svc::kReadTagFragmented:  // also Unconnected Send
      return cm ? unconnected_send(data, store, ctx) : read_tag(service, path, data, store, ctx);
    case svc::kWriteTag:
    case svc::kWriteTagFragmented: return write_tag(service, path, data, store);
    case svc::kReadModifyWrite:  // also Forward Close
      return cm ? forward_close(data) : read_modify_write(path, data, store);
    case svc::kForwardOpen:
    case svc::kLargeForwardOpen:
      return cm ? forward_open(service, data) : error_reply(service, status::kServiceNotSupported);
    case svc::kGetAttributesAll:
      return is_path(path, kIdentityPath) ? identity(service) : error_reply(service, status::kServiceNotSupported);
    default: return error_reply(service, status::kServiceNotSupported);
  }
}

}  // namespace

namespace {
// Views the bytes without copying; the result is valid only as long as the span's memory.
std::string_view path_key(std::span<const std::uint8_t> epath) {
  return {reinterpret_cast<const char*>(epath.data()), epath.size()};
}
}  // namespace

// The pointer leads into the tags_ vector, so a later add may invalidate it.
ClxTag* ClxTagStore::find_by_path(std::span<const std::uint8_t> epath) {
  auto it = by_path_.find(path_key(epath));
  return it == by_path_.end() ? nullptr : &tags_[it->second];
}

ClxTag* ClxTagStore::find_by_name(std::string_view name) {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &tags_[it->second];
}

ClxTag* ClxTagStore::add(std::string name, core::Bytes epath, CipType type) {
  if (tags_.size() >= kMaxTags || by_path_.contains(path_key(epath))) return nullptr;
  if (find_by_name(name)) {
    std::string base = name;
    // Different paths can give the same name, for instance index 3 in an 8-bit and in a 16-bit
    // segment. The second tag becomes Arr[3]#2, the next Arr[3]#3.
    for (std::size_t n = 2; find_by_name(name); ++n) name = fmt::format("{}#{}", base, n);
  }
  // Both maps take the index the new tag is about to get, and copy their keys before name and
  // epath are moved from below.
  by_path_.emplace(path_key(epath), tags_.size());
  by_name_.emplace(name, tags_.size());
  tags_.push_back(ClxTag{std::move(name), std::move(epath), {}, type});
  return &tags_.back();
}

void ClxTagStore::grow(ClxTag& tag, std::size_t size) {
  if (size <= tag.data.size()) return;
  // Keeps total_ equal to the sum of all tags' data sizes, which has_room depends on.
  total_ += size - tag.data.size();
  tag.data.resize(size, 0);
}

std::string name_from_path(std::span<const std::uint8_t> epath) {
  std::string name;
  std::size_t i = 0;
  bool first = true;
  while (i < epath.size()) {
    const std::uint8_t seg = epath[i];
    if (seg == segment::kAnsiSymbol) {
      if (i + 1 >= epath.size()) break;
      const std::size_t len = epath[i + 1];
      if (i + 2 + len > epath.size()) break;
      const auto text = epath.subspan(i + 2, len);
      if (!is_utf8(text)) break;
      if (!first) name += '.';
      name.append(text.begin(), text.end());
      first = false;
      // Text of odd length is followed by a pad byte: Counter takes 2 + 7 + 1 = 10 bytes.
      i += 2 + len + (len % 2);
    } else if (seg == segment::kElement8) {
      if (i + 1 >= epath.size()) break;
      name += fmt::format("[{}]", epath[i + 1]);
      i += 2;
    } else if (seg == segment::kElement16) {
      name += fmt::format("[{}]", core::WireReader(epath).u16le_at(i + 2));
      i += 4;
    } else if (seg == segment::kElement32) {
      name += fmt::format("[{}]", core::WireReader(epath).u32le_at(i + 2));
      i += 6;
    } else {
      break;
    }
  }
  // Breaking out of the loop leaves i before the end, so a partly understood path gets the
  // fallback name, as does an empty one.
  if (i >= epath.size() && !name.empty()) return name;
  return fmt::format("tag_{}", epath.size());
}

core::Bytes handle_cip_request(std::span<const std::uint8_t> message, ClxTagStore& store) {
  return handle(message, store, Context{});
}

}  // namespace korvidane::io::clx
