#pragma once
// Bytes from a peer or a file and bytes for one: a reader that checks every read
// against what is left, a writer that appends in the same forms, and a receive
// buffer that keeps the bytes already consumed apart from those still pending.
//
// The reader keeps its first error: once a read finds too few bytes, that read
// and every later one give zero (or an empty run) and the error names where the
// failed read began, how many bytes it needed and how many were left. A codec
// reads a whole message and looks at ok() once, so a length field that lies can
// never turn bytes that never arrived into a value.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvidane::core {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

/// The bytes of a text, for reading it with a WireReader.
inline ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
/// The characters of a byte run.
inline std::string_view as_chars(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct WireError {
  std::size_t at = 0;    ///< where the failed read began
  std::size_t need = 0;  ///< bytes it needed (for a count checked against a cap: the count)
  std::size_t have = 0;  ///< bytes left at that point (for a cap: the cap)
  bool over_cap = false; ///< a count beyond its sane cap rather than beyond the data
  /// "need 4 bytes at offset 10, 2 left" or "count 70000 at offset 3 exceeds 65536".
  std::string text() const;
  bool operator==(const WireError&) const = default;
};

namespace wire_detail {
template <class T>
inline T load(const std::uint8_t* p, bool big) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (sizeof(T) > 1) {
    if (big != (std::endian::native == std::endian::big)) v = std::byteswap(v);
  }
  return v;
}
}  // namespace wire_detail

class WireReader {
 public:
  WireReader() = default;
  explicit WireReader(ByteSpan bytes, std::size_t position = 0)
      : bytes_(bytes), pos_(position <= bytes.size() ? position : bytes.size()) {
    if (position > bytes.size()) fail(position, 0);
  }
  explicit WireReader(std::string_view text) : WireReader(as_bytes(text)) {}

  bool ok() const { return !error_; }
  const std::optional<WireError>& error() const { return error_; }
  std::size_t position() const { return pos_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  bool has(std::size_t n) const { return ok() && n <= remaining(); }
  ByteSpan whole() const { return bytes_; }
  /// What is left, without consuming it.
  ByteSpan rest() const { return bytes_.subspan(pos_); }

  std::uint8_t u8() { return get<std::uint8_t>(true); }
  std::int8_t i8() { return static_cast<std::int8_t>(u8()); }
  std::uint16_t u16be() { return get<std::uint16_t>(true); }
  std::uint16_t u16le() { return get<std::uint16_t>(false); }
  std::uint32_t u32be() { return get<std::uint32_t>(true); }
  std::uint32_t u32le() { return get<std::uint32_t>(false); }
  std::uint64_t u64be() { return get<std::uint64_t>(true); }
  std::uint64_t u64le() { return get<std::uint64_t>(false); }
  std::int16_t i16be() { return static_cast<std::int16_t>(u16be()); }
  std::int16_t i16le() { return static_cast<std::int16_t>(u16le()); }
  std::int32_t i32be() { return static_cast<std::int32_t>(u32be()); }
  std::int32_t i32le() { return static_cast<std::int32_t>(u32le()); }
  std::int64_t i64be() { return static_cast<std::int64_t>(u64be()); }
  std::int64_t i64le() { return static_cast<std::int64_t>(u64le()); }
  float f32be() { return std::bit_cast<float>(u32be()); }
  float f32le() { return std::bit_cast<float>(u32le()); }
  double f64be() { return std::bit_cast<double>(u64be()); }
  double f64le() { return std::bit_cast<double>(u64le()); }

  /// A fixed run of n bytes, borrowed from the input.
  ByteSpan bytes(std::size_t n) {
    if (!take(n)) return {};
    ByteSpan out = bytes_.subspan(pos_ - n, n);
    return out;
  }
  std::string_view chars(std::size_t n) { return as_chars(bytes(n)); }
  bool skip(std::size_t n) { return take(n); }
  /// Copies n bytes into out; on failure out is zero-filled.
  bool copy(std::span<std::uint8_t> out) {
    ByteSpan b = bytes(out.size());
    if (b.size() != out.size()) {
      std::memset(out.data(), 0, out.size());
      return false;
    }
    if (!b.empty()) std::memcpy(out.data(), b.data(), b.size());
    return true;
  }
  /// A reader over the next n bytes; this reader moves past them. Fails (and
  /// the sub-reader carries the failure) when fewer are left.
  WireReader sub(std::size_t n) {
    std::size_t start = pos_;
    if (!take(n)) {
      WireReader r;
      r.error_ = error_;
      return r;
    }
    return WireReader(bytes_.subspan(start, n));
  }

  /// A count read from the wire, checked against a sane cap before anything is
  /// allocated for it; past the cap the reader fails.
  std::size_t checked_count(std::uint64_t count, std::size_t cap, std::size_t at) {
    if (!ok()) return 0;
    if (count > cap) {
      fail_cap(at, count, cap);
      return 0;
    }
    return static_cast<std::size_t>(count);
  }

  /// Counted runs: a length of the given width, then that many bytes.
  ByteSpan counted_u8() { return bytes(u8()); }
  ByteSpan counted_u16be() { return bytes(u16be()); }
  ByteSpan counted_u16le() { return bytes(u16le()); }
  ByteSpan counted_u32be() { return bytes(u32be()); }
  ByteSpan counted_u32le() { return bytes(u32le()); }
  std::string_view string_u8() { return as_chars(counted_u8()); }
  std::string_view string_u16be() { return as_chars(counted_u16be()); }
  std::string_view string_u16le() { return as_chars(counted_u16le()); }

  /// Seven bits a byte, least significant group first, bit 7 set while more
  /// follow, at most max_bytes bytes (MQTT's remaining length: 4). A number that
  /// would continue past max_bytes fails the reader; malformed() says so.
  std::uint64_t varint(std::size_t max_bytes) {
    std::size_t start = pos_;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < max_bytes; ++i) {
      if (!has(1)) {
        if (ok()) fail(pos_, 1);
        return 0;
      }
      std::uint8_t b = bytes_[pos_++];
      value |= std::uint64_t(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    malformed_at(start);
    return 0;
  }

  /// Absolute reads that leave the cursor where it is.
  std::uint8_t u8_at(std::size_t at) { return get_at<std::uint8_t>(at, true); }
  std::uint16_t u16be_at(std::size_t at) { return get_at<std::uint16_t>(at, true); }
  std::uint16_t u16le_at(std::size_t at) { return get_at<std::uint16_t>(at, false); }
  std::uint32_t u32be_at(std::size_t at) { return get_at<std::uint32_t>(at, true); }
  std::uint32_t u32le_at(std::size_t at) { return get_at<std::uint32_t>(at, false); }
  std::uint64_t u64be_at(std::size_t at) { return get_at<std::uint64_t>(at, true); }
  std::uint64_t u64le_at(std::size_t at) { return get_at<std::uint64_t>(at, false); }

  /// Moves the cursor to an absolute position within the bytes.
  bool seek(std::size_t at) {
    if (!ok()) return false;
    if (at > bytes_.size()) {
      fail(at, 0);
      return false;
    }
    pos_ = at;
    return true;
  }

  /// Marks the input as malformed at a position (a field whose value the codec
  /// refuses); keeps an earlier error.
  void malformed_at(std::size_t at) {
    if (ok()) error_ = WireError{at, 0, 0, true};
  }

 private:
  bool take(std::size_t n) {
    if (!ok()) return false;
    if (n > remaining()) {
      fail(pos_, n);
      return false;
    }
    pos_ += n;
    return true;
  }
  template <class T>
  T get(bool big) {
    if (!ok() || remaining() < sizeof(T)) {
      if (ok()) fail(pos_, sizeof(T));
      return T{};
    }
    T v = wire_detail::load<T>(bytes_.data() + pos_, big);
    pos_ += sizeof(T);
    return v;
  }
  template <class T>
  T get_at(std::size_t at, bool big) {
    if (!ok()) return T{};
    if (at > bytes_.size() || bytes_.size() - at < sizeof(T)) {
      fail(at, sizeof(T));
      return T{};
    }
    return wire_detail::load<T>(bytes_.data() + at, big);
  }
  void fail(std::size_t at, std::size_t need) {
    std::size_t have = at <= bytes_.size() ? bytes_.size() - at : 0;
    error_ = WireError{at, need, have, false};
  }
  void fail_cap(std::size_t at, std::uint64_t count, std::size_t cap) {
    error_ = WireError{at, static_cast<std::size_t>(count), cap, true};
  }

  ByteSpan bytes_;
  std::size_t pos_ = 0;
  std::optional<WireError> error_;
};

/// Appends to a byte container (a Bytes, or a std::string for text files) in
/// the forms the reader reads; patch_* fills in a length once the body is known.
template <class Buffer>
class BasicWireWriter {
 public:
  explicit BasicWireWriter(Buffer& out) : out_(&out) {}

  Buffer& buffer() { return *out_; }
  std::size_t size() const { return out_->size(); }

  void u8(std::uint8_t v) { out_->push_back(static_cast<typename Buffer::value_type>(v)); }
  void u16be(std::uint16_t v) { put<std::uint16_t>(v, true); }
  void u16le(std::uint16_t v) { put<std::uint16_t>(v, false); }
  void u32be(std::uint32_t v) { put<std::uint32_t>(v, true); }
  void u32le(std::uint32_t v) { put<std::uint32_t>(v, false); }
  void u64be(std::uint64_t v) { put<std::uint64_t>(v, true); }
  void u64le(std::uint64_t v) { put<std::uint64_t>(v, false); }
  void f32be(float v) { u32be(std::bit_cast<std::uint32_t>(v)); }
  void f32le(float v) { u32le(std::bit_cast<std::uint32_t>(v)); }
  void f64be(double v) { u64be(std::bit_cast<std::uint64_t>(v)); }
  void f64le(double v) { u64le(std::bit_cast<std::uint64_t>(v)); }
  void bytes(ByteSpan b) { append(b.data(), b.size()); }
  void chars(std::string_view s) { append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
  void zeros(std::size_t n) { out_->resize(out_->size() + n); }
  /// Seven bits a byte, least significant group first.
  void varint(std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      u8(v ? (b | 0x80) : b);
    } while (v);
  }

  void patch_u16be(std::size_t at, std::uint16_t v) { patch<std::uint16_t>(at, v, true); }
  void patch_u16le(std::size_t at, std::uint16_t v) { patch<std::uint16_t>(at, v, false); }
  void patch_u32be(std::size_t at, std::uint32_t v) { patch<std::uint32_t>(at, v, true); }
  void patch_u32le(std::size_t at, std::uint32_t v) { patch<std::uint32_t>(at, v, false); }
  void patch_u64le(std::size_t at, std::uint64_t v) { patch<std::uint64_t>(at, v, false); }

 private:
  template <class T>
  static T order(T v, bool big) {
    if (big != (std::endian::native == std::endian::big)) v = std::byteswap(v);
    return v;
  }
  template <class T>
  void put(T v, bool big) {
    v = order(v, big);
    append(reinterpret_cast<const std::uint8_t*>(&v), sizeof v);
  }
  template <class T>
  void patch(std::size_t at, T v, bool big) {
    v = order(v, big);
    std::memcpy(reinterpret_cast<std::uint8_t*>(out_->data()) + at, &v, sizeof v);
  }
  void append(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    auto* first = reinterpret_cast<const typename Buffer::value_type*>(p);
    out_->insert(out_->end(), first, first + n);
  }

  Buffer* out_;
};

using WireWriter = BasicWireWriter<Bytes>;
using TextWireWriter = BasicWireWriter<std::string>;

/// Bytes received and not yet consumed. A read appends (or fills prepare()'s
/// room and commits it), a parser looks at pending() and consumes what it used;
/// consumed bytes are dropped from the front only when that pays, so consuming
/// costs no move per message.
class ReceiveBuffer {
 public:
  ByteSpan pending() const { return {data_.data() + begin_, data_.size() - begin_}; }
  std::size_t size() const { return data_.size() - begin_; }
  bool empty() const { return size() == 0; }
  /// The bytes held, consumed ones included: what a bound on memory must count.
  std::size_t held() const { return data_.capacity(); }

  void append(ByteSpan bytes) {
    if (bytes.empty()) return;
    compact_for(bytes.size());
    data_.insert(data_.end(), bytes.begin(), bytes.end());
  }
  /// Room for n more bytes at the end; commit() says how many were filled.
  std::span<std::uint8_t> prepare(std::size_t n) {
    compact_for(n);
    filled_ = data_.size();
    data_.resize(filled_ + n);
    return {data_.data() + filled_, n};
  }
  void commit(std::size_t n) { data_.resize(filled_ + (n < data_.size() - filled_ ? n : data_.size() - filled_)); }
  void consume(std::size_t n) {
    begin_ += n < size() ? n : size();
    if (begin_ == data_.size()) {
      data_.clear();
      begin_ = 0;
    }
  }
  void clear() {
    data_.clear();
    begin_ = 0;
  }
  /// Gives back memory held beyond what is pending.
  void shrink() {
    compact();
    data_.shrink_to_fit();
  }

 private:
  void compact() {
    if (begin_ == 0) return;
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  void compact_for(std::size_t n) {
    if (begin_ > 0 && (begin_ >= size() || data_.size() + n > data_.capacity())) compact();
  }

  Bytes data_;
  std::size_t begin_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace korvidane::core
