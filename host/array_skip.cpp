#include "host/array_skip.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/json.hpp"

namespace korvidane::host {

int json_hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data() + at);
  const std::size_t left = text.size() - at;
  const unsigned char c = s[0];
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (left < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

namespace {

// One bit per byte of a 64-byte block.
struct BlockMasks {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t open = 0;   // '[' or '{'
  std::uint64_t close = 0;  // ']' or '}'
  std::uint64_t comma = 0;
  std::uint64_t control = 0;  // below 0x20
  std::uint64_t high = 0;     // 0x80 and above
  std::uint64_t allowed = 0;  // may stand outside a string
};

// Bytes JSON allows outside strings: white space, structure, the quote,
// number characters and the letters of true, false and null.
constexpr bool allowed_outside(unsigned char c) {
  constexpr std::string_view set = " \t\n\r\"[]{},:0123456789+-.eEtrufalsn";
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

enum : std::uint8_t { kQuote = 1, kBackslash = 2, kOpen = 4, kClose = 8, kComma = 16, kControl = 32, kHigh = 64, kAllowed = 128 };

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<unsigned char>(i);
    std::uint8_t f = 0;
    if (c == '"') f |= kQuote;
    if (c == '\\') f |= kBackslash;
    if (c == '[' || c == '{') f |= kOpen;
    if (c == ']' || c == '}') f |= kClose;
    if (c == ',') f |= kComma;
    if (c < 0x20) f |= kControl;
    if (c >= 0x80) f |= kHigh;
    if (allowed_outside(c)) f |= kAllowed;
    t[static_cast<std::size_t>(i)] = f;
  }
  return t;
}();

inline void classify_portable(const unsigned char* p, BlockMasks& m) {
  m = BlockMasks{};
  for (int i = 0; i < 64; ++i) {
    const std::uint8_t f = kByteClass[p[i]];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (f & kQuote) m.quote |= bit;
    if (f & kBackslash) m.backslash |= bit;
    if (f & kOpen) m.open |= bit;
    if (f & kClose) m.close |= bit;
    if (f & kComma) m.comma |= bit;
    if (f & kControl) m.control |= bit;
    if (f & kHigh) m.high |= bit;
    if (f & kAllowed) m.allowed |= bit;
  }
}

#if defined(__x86_64__)
// The allowed set as two nibble tables: a byte is allowed when the entries
// of its low and its high nibble share a bit (one bit per high nibble that
// has allowed bytes).
constexpr std::array<std::uint8_t, 16> nibble_table(bool high) {
  std::array<std::uint8_t, 16> t{};
  constexpr int kRowBit[16] = {0, -1, 1, 2, 3, 4, 5, 6, -1, -1, -1, -1, -1, -1, -1, -1};
  for (int hi = 0; hi < 16; ++hi) {
    if (kRowBit[hi] < 0) continue;
    for (int lo = 0; lo < 16; ++lo) {
      if (!allowed_outside(static_cast<unsigned char>(hi * 16 + lo))) continue;
      const auto bit = static_cast<std::uint8_t>(1u << kRowBit[hi]);
      if (high) {
        t[static_cast<std::size_t>(hi)] |= bit;
      } else {
        t[static_cast<std::size_t>(lo)] |= bit;
      }
    }
  }
  return t;
}
constexpr auto kLowNibbles = nibble_table(false);
constexpr auto kHighNibbles = nibble_table(true);

__attribute__((target("avx2"), always_inline)) inline std::uint64_t bits32(__m256i eq) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(eq));
}

__attribute__((target("avx2"), always_inline)) inline void classify_half(const unsigned char* q, int shift, BlockMasks& m) {
  const __m256i lo_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kLowNibbles.data())));
  const __m256i hi_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kHighNibbles.data())));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  // '[' and '{' differ only in the 0x20 bit, as do ']' and '}'.
  const __m256i folded = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
  m.quote |= bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'))) << shift;
  m.backslash |= bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))) << shift;
  m.open |= bits32(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8('{'))) << shift;
  m.close |= bits32(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8('}'))) << shift;
  m.comma |= bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(','))) << shift;
  m.control |= bits32(_mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v)) << shift;
  m.high |= bits32(v) << shift;
  const __m256i lo = _mm256_shuffle_epi8(lo_table, _mm256_and_si256(v, nibble));
  const __m256i hi = _mm256_shuffle_epi8(hi_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(lo, hi), _mm256_setzero_si256());
  m.allowed |= (~bits32(none) & 0xFFFFFFFFull) << shift;
}

__attribute__((target("avx2"))) inline void classify_avx2(const unsigned char* p, BlockMasks& m) {
  m = BlockMasks{};
  classify_half(p, 0, m);
  classify_half(p + 32, 32, m);
}
#endif

// Bit i set when an odd number of quotes stand at or before byte i: the
// bytes of a string from its opening quote up to (not with) its closing one.
std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The escape whose letter stands at `at`: its length from the letter on, or 0.
std::size_t escape_length(std::string_view text, std::size_t at, const char** what) {
  const char c = text[at];
  if (c != 0 && std::strchr("\"\\/bfnrt", c) != nullptr) return 1;
  *what = "invalid escape";
  if (c != 'u') return 0;
  const int unit = json_hex4(text, at + 1);
  *what = "invalid \\u escape";
  if (unit < 0) return 0;
  *what = "lone low surrogate";
  if (unit >= 0xDC00 && unit <= 0xDFFF) return 0;
  if (unit < 0xD800 || unit > 0xDBFF) return 5;
  *what = "lone high surrogate";
  if (at + 7 > text.size() || text[at + 5] != '\\' || text[at + 6] != 'u') return 0;
  const int low = json_hex4(text, at + 7);
  *what = "invalid surrogate pair";
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  return 11;
}

std::size_t first_bit(std::uint64_t x) { return static_cast<std::size_t>(__builtin_ctzll(x)); }

// Bits [from, to) of a block.
std::uint64_t bit_range(std::size_t from, std::size_t to) {
  const std::uint64_t below_to = to >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
  const std::uint64_t below_from = from >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << from) - 1;
  return below_to & ~below_from;
}

// An escape or a UTF-8 sequence starting in a block reads at most this many
// bytes past the block's end.
constexpr std::size_t kLookPast = 16;

// The bytes of a text in memory.
struct TextBytes {
  std::string_view text;
  std::size_t size() const noexcept { return text.size(); }
  // The bytes from b on, at least min(64 + kLookPast, size() - b) of them.
  const unsigned char* at(std::size_t b) { return reinterpret_cast<const unsigned char*>(text.data()) + b; }
  // The stretch of the text in hand, and where it starts in the text.
  std::string_view window() const noexcept { return text; }
  std::size_t window_from() const noexcept { return 0; }
  const char* failure() const noexcept { return nullptr; }
};

// The bytes of a text that is also in a file. The first stretch of an array
// is read from the text itself; past that, from the file a stretch at a time
// into one buffer: the kernel's copy from the page cache and a walk over a
// buffer in the processor's cache beat a walk over freshly mapped pages, each
// of which costs a fault in the mapping's tables (on some virtual machines a
// trip to the hypervisor) on its first read. Short arrays, the most, never
// pay for a read of their own.
class FileBytes {
 public:
  FileBytes(std::string_view text, const FileText& file, std::size_t from)
      : text_(text),
        fd_(file.fd),
        file_offset_(file.offset),
        size_(std::min(text.size(), file.size)),
        stretch_(std::max<std::size_t>(file.stretch, 256)),
        in_text_until_(from + std::min<std::size_t>(stretch_, 64 << 10)) {}
  std::size_t size() const noexcept { return size_; }
  const unsigned char* at(std::size_t b) {
    if (!from_file_) {
      if (in_text_until_ >= size_ || b + 64 + kLookPast <= in_text_until_)
        return reinterpret_cast<const unsigned char*>(text_.data()) + b;
      from_file_ = true;
    }
    if (b < from_ || b + 64 + kLookPast > from_ + held_) {
      if (from_ + held_ < size_ || b < from_) load(b);
    }
    return reinterpret_cast<const unsigned char*>(buffer_.data()) + (b - from_);
  }
  std::string_view window() const noexcept {
    return from_file_ ? std::string_view(buffer_.data(), held_) : text_.substr(0, size_);
  }
  std::size_t window_from() const noexcept { return from_file_ ? from_ : 0; }
  // Set when a read failed; the text then ends where the bytes in hand end.
  const char* failure() const noexcept { return failure_; }

 private:
  void load(std::size_t b) {
    const std::size_t want = std::min(stretch_ + 64 + kLookPast, size_ - b);
    if (buffer_.size() < want) buffer_.resize(want);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(fd_, buffer_.data() + got, want - got, static_cast<off_t>(file_offset_ + b + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // Failed, or the file is shorter than it was: its text ends here.
        failure_ = r < 0 ? "the file could not be read" : "the file was cut short while it was read";
        size_ = b + got;
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    from_ = b;
    held_ = got;
  }

  std::string_view text_;
  int fd_;
  std::uint64_t file_offset_;
  std::size_t size_;
  std::size_t stretch_;
  std::size_t in_text_until_;  // blocks ending before this are read from the text
  bool from_file_ = false;
  std::vector<char> buffer_;
  std::size_t from_ = 0;
  std::size_t held_ = 0;
  const char* failure_ = nullptr;
};

// The walk over the blocks, inlined into one function per classifier so
// that the vector code is compiled in place.
template <void (*Classify)(const unsigned char*, BlockMasks&), std::uint64_t (*PrefixXor)(std::uint64_t), class Bytes>
[[gnu::always_inline]] inline std::expected<ArraySkip, ArraySkipError> skip_blocks(Bytes& text, std::size_t from,
                                                                                   std::size_t depth) {
  ArraySkip out;
  // What is open, innermost last: the array itself, then inside its elements.
  char open[core::kMaxJsonDepth + 1];
  std::size_t open_count = 1;
  open[0] = '[';
  bool in_string = false;
  bool escape_pending = false;   // a backslash ended the last block
  std::size_t escapes_done = 0;  // escapes and UTF-8 before these offsets are checked
  std::size_t utf8_done = 0;
  unsigned char pad[64];
  for (std::size_t b = from;; b += 64) {
    const unsigned char* p = b < text.size() ? text.at(b) : nullptr;
    if (b >= text.size()) {
      const char* what = text.failure() != nullptr ? text.failure()
                         : in_string               ? "unterminated string"
                                                   : "unexpected end";
      return std::unexpected(ArraySkipError{text.size(), what});
    }
    const std::size_t len = std::min<std::size_t>(64, text.size() - b);
    if (len < 64) {
      std::memcpy(pad, p, len);
      std::memset(pad + len, ' ', 64 - len);
      p = pad;
    }
    BlockMasks m;
    Classify(p, m);

    // Escaped bytes: backslashes are rare, so they are followed byte by byte.
    std::uint64_t escaped = 0;
    if (m.backslash != 0 || escape_pending) [[unlikely]] {
      for (int i = 0; i < 64; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (escape_pending) {
          escaped |= bit;
          escape_pending = false;
        } else if (m.backslash & bit) {
          escape_pending = true;
        }
      }
    }
    const std::uint64_t inside = PrefixXor(m.quote & ~escaped) ^ (in_string ? ~std::uint64_t{0} : 0);

    // Brackets and braces outside strings, in order, up to the array's end;
    // between them the stretches where the array's own level stands, whose
    // commas separate its elements.
    std::uint64_t limit = len == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len) - 1;
    std::uint64_t own_level = 0;
    std::size_t level_from = open_count == 1 ? 0 : 64;
    bool ended = false;
    for (std::uint64_t s = (m.open | m.close) & ~inside & limit; s != 0; s &= s - 1) {
      const std::size_t i = first_bit(s);
      const char c = static_cast<char>(p[i]);
      if (c == '[' || c == '{') {
        if (open_count == 1) own_level |= bit_range(level_from, i);
        if (depth + open_count >= core::kMaxJsonDepth)
          return std::unexpected(ArraySkipError{b + i, "nested too deep"});
        open[open_count++] = c;
        continue;
      }
      if ((open[open_count - 1] == '[') != (c == ']'))
        return std::unexpected(ArraySkipError{b + i, "expected ',' or the end of the container"});
      if (--open_count == 0) {
        own_level |= bit_range(level_from, i);
        out.end = b + i + 1;
        limit = bit_range(0, i + 1);
        ended = true;
        break;
      }
      if (open_count == 1) level_from = i + 1;
    }
    if (!ended && open_count == 1) own_level |= bit_range(level_from, 64);
    if (const std::uint64_t commas = m.comma & ~inside & own_level & limit; commas != 0) {
      out.commas += static_cast<std::uint64_t>(__builtin_popcountll(commas));
      out.last_comma = b + 63 - static_cast<std::size_t>(__builtin_clzll(commas));
    }

    if (const std::uint64_t bad = ~m.allowed & ~inside & limit; bad != 0) [[unlikely]]
      return std::unexpected(ArraySkipError{b + first_bit(bad), "unexpected character"});
    if (const std::uint64_t bad = m.control & inside & limit; bad != 0) [[unlikely]]
      return std::unexpected(ArraySkipError{b + first_bit(bad), "control character in string"});
    for (std::uint64_t e = escaped & limit; e != 0; e &= e - 1) {
      const std::size_t at = b + first_bit(e);
      if (at < escapes_done) continue;
      const char* what = "";
      const std::size_t n = escape_length(text.window(), at - text.window_from(), &what);
      if (n == 0) return std::unexpected(ArraySkipError{at, what});
      escapes_done = at + n;
    }
    for (std::uint64_t h = m.high & inside & limit; h != 0; h &= h - 1) {
      const std::size_t at = b + first_bit(h);
      if (at < utf8_done) continue;
      const std::size_t n = utf8_sequence_length(text.window(), at - text.window_from());
      if (n == 0) return std::unexpected(ArraySkipError{at, "invalid UTF-8"});
      utf8_done = at + n;
    }
    if (ended) return out;
    in_string = (inside >> 63) != 0;
  }
}

template <class Bytes>
std::expected<ArraySkip, ArraySkipError> skip_portable(Bytes& text, std::size_t from, std::size_t depth) {
  return skip_blocks<classify_portable, prefix_xor>(text, from, depth);
}

#if defined(__x86_64__)
// The same as prefix_xor: a carry-less multiplication by all ones.
__attribute__((target("pclmul"))) inline std::uint64_t prefix_xor_clmul(std::uint64_t x) {
  const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
  return static_cast<std::uint64_t>(
      _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), all, 0)));
}

// One function for each kind of bytes: the vector code is compiled in place
// only where the walk is inlined into a function of the target.
__attribute__((target("avx2,pclmul"), flatten)) std::expected<ArraySkip, ArraySkipError> skip_avx2(TextBytes& text,
                                                                                                   std::size_t from,
                                                                                                   std::size_t depth) {
  return skip_blocks<classify_avx2, prefix_xor_clmul>(text, from, depth);
}
__attribute__((target("avx2,pclmul"), flatten)) std::expected<ArraySkip, ArraySkipError> skip_avx2(FileBytes& text,
                                                                                                   std::size_t from,
                                                                                                   std::size_t depth) {
  return skip_blocks<classify_avx2, prefix_xor_clmul>(text, from, depth);
}
#endif

template <class Bytes>
std::expected<ArraySkip, ArraySkipError> skip_any(Bytes& text, std::size_t from, std::size_t depth) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
  if (avx2) return skip_avx2(text, from, depth);
#endif
  return skip_portable(text, from, depth);
}

}  // namespace

std::expected<ArraySkip, ArraySkipError> skip_array_rest(std::string_view text, std::size_t from, std::size_t depth) {
  TextBytes bytes{text};
  return skip_any(bytes, from, depth);
}

std::expected<ArraySkip, ArraySkipError> skip_array_rest(std::string_view text, const FileText& file, std::size_t from,
                                                         std::size_t depth) {
  FileBytes bytes(text, file, from);
  return skip_any(bytes, from, depth);
}

}  // namespace korvidane::host
