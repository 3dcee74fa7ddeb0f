#include "io/capture/text.hpp"

namespace korvidane::io::capture {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid sequence at `i`, or 0 with `used` set to how many bytes
// make its maximal invalid prefix (at least 1); `incomplete` tells that the bytes
// ran out inside a sequence that was valid so far.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& used, bool& incomplete) {
  const auto b = static_cast<unsigned char>(s[i]);
  incomplete = false;
  used = 1;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      used = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      used = k;
      return 0;
    }
  }
  return need;
}

// Appends the decoded text of `s` to `out`; returns the length of an incomplete
// sequence at the end that was left out when `hold_tail` is set.
std::size_t decode_into(std::string_view s, std::string& out, bool hold_tail) {
  out.reserve(out.size() + s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are copied as they are.
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s.substr(i, j - i));
    i = j;
    if (i >= s.size()) break;
    std::size_t used = 0;
    bool incomplete = false;
    const auto n = sequence_at(s, i, used, incomplete);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (incomplete && hold_tail) return s.size() - i;
    out.append(kReplacement);
    i += used;
  }
  return 0;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t decode_one(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80 || s.size() == 1) return b;
  char32_t c = s.size() == 2 ? (b & 0x1F) : s.size() == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return c;
}

std::size_t char_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string Utf8Stream::decode(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::string_view piece(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!carry_.empty()) {
    // Complete the held character first; whatever it turns out to be is decoded
    // together with the start of this piece.
    std::string joined = std::move(carry_);
    carry_.clear();
    const auto take = std::min<std::size_t>(piece.size(), 4);
    joined.append(piece.substr(0, take));
    std::size_t used = 0;
    bool incomplete = false;
    const auto n = sequence_at(joined, 0, used, incomplete);
    if (incomplete) {
      carry_ = joined;
      return out;
    }
    const std::size_t held = joined.size() - take;
    const std::size_t consumed = n > 0 ? n : used;
    out.append(n > 0 ? std::string_view(joined).substr(0, n) : kReplacement);
    // Bytes of this piece that the held character did not use are decoded below.
    piece.remove_prefix(consumed > held ? consumed - held : 0);
  }
  const auto tail = decode_into(piece, out, true);
  if (tail > 0) carry_.assign(piece.substr(piece.size() - tail));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  decode_into(bytes, out, false);
  return out;
}

std::vector<std::string_view> utf8_chars(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto n = std::min(char_length(static_cast<unsigned char>(text[i])), text.size() - i);
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::size_t utf8_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    const auto n = std::min(char_length(static_cast<unsigned char>(text[0])), text.size());
    if (!is_space(decode_one(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    if (!is_space(decode_one(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace korvidane::io::capture
