#pragma once
// Collects what became of each item of a write batch that failed, for the
// error that reports it (IoError::with_write_parts): a driver notes every item
// as written, failed with its own reason, failed together with the others of
// one request, or not sent.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/io_types.hpp"

namespace korvidane::core {

class WriteBatchParts {
 public:
  void written(std::string name) { written_.push_back(std::move(name)); }
  // The item failed, and `why` is its own reason.
  void failed(std::string name, std::string why) {
    parts_.push_back({WriteBatchPart::Result::Failed, {std::move(name)}, std::move(why)});
  }
  // Items that went out in one request the peer refused as a whole: `why`
  // belongs to all of them. A request of one item is that item's own failure.
  void failed_together(std::vector<std::string> names, std::string why) {
    if (names.empty()) return;
    parts_.push_back({WriteBatchPart::Result::Failed, std::move(names), std::move(why)});
  }
  void not_sent(std::string name, std::string why) {
    for (auto& part : parts_) {
      if (part.result == WriteBatchPart::Result::NotSent && part.error == why) {
        part.names.push_back(std::move(name));
        return;
      }
    }
    parts_.push_back({WriteBatchPart::Result::NotSent, {std::move(name)}, std::move(why)});
  }

  // The parts: the written items first, as one part, then the others in the
  // order they were noted (not-sent items of one reason share a part).
  std::vector<WriteBatchPart> take() {
    std::vector<WriteBatchPart> out;
    out.reserve(parts_.size() + 1);
    if (!written_.empty()) out.push_back({WriteBatchPart::Result::Written, std::move(written_), {}});
    for (auto& part : parts_) out.push_back(std::move(part));
    written_.clear();
    parts_.clear();
    return out;
  }

 private:
  std::vector<std::string> written_;
  std::vector<WriteBatchPart> parts_;
};

// The requests of one write block that goes out as several (runs of coils,
// pieces of a PDU, masked words): the spans the peer took and the span of
// the request that failed, in bits from the block's start. A writer that
// notes nothing sent its block as one request, which failed as a whole.
class BlockProgress {
 public:
  enum class Outcome : std::uint8_t { Written, Failed, NotSent };

  void took(std::uint64_t first_bit, std::uint64_t end_bit) { took_.emplace_back(first_bit, end_bit); }
  void failed(std::uint64_t first_bit, std::uint64_t end_bit) { failed_.emplace_back(first_bit, end_bit); }
  // A request's outcome, whichever it was.
  void note(bool taken, std::uint64_t first_bit, std::uint64_t end_bit) {
    (taken ? took_ : failed_).emplace_back(first_bit, end_bit);
  }
  bool empty() const { return took_.empty() && failed_.empty(); }
  void clear() {
    took_.clear();
    failed_.clear();
  }

  // What became of the item at bits [first, end): written when the requests
  // taken cover it; failed when the failed request, or a request taken,
  // reaches into it (it went out in part at least); otherwise not sent.
  Outcome of(std::uint64_t first, std::uint64_t end) const {
    if (covered(first, end)) return Outcome::Written;
    const auto touches = [&](const Span& s) { return s.first < end && first < s.second; };
    if (std::any_of(failed_.begin(), failed_.end(), touches) || std::any_of(took_.begin(), took_.end(), touches))
      return Outcome::Failed;
    return Outcome::NotSent;
  }

 private:
  using Span = std::pair<std::uint64_t, std::uint64_t>;

  bool covered(std::uint64_t first, std::uint64_t end) const {
    // The spans taken may come in any order and touch each other (the words
    // of one element, swapped on the wire).
    std::uint64_t at = first;
    for (bool grew = true; grew && at < end;) {
      grew = false;
      for (const Span& s : took_) {
        if (s.first <= at && at < s.second) {
          at = s.second;
          grew = true;
        }
      }
    }
    return at >= end;
  }

  std::vector<Span> took_;
  std::vector<Span> failed_;
};

// The reason given to the items left unsent once the batch stopped at `name`.
inline std::string batch_stopped_at(std::string_view name) { return fmt::format("the batch stopped at '{}'", name); }

// A batch that stopped before anything was sent, at the item `name`: that item
// failed with `error`, and none of the others went out.
inline IoError stopped_before_sending(const std::vector<WriteItem>& items, const std::string& name, const IoError& error) {
  WriteBatchParts parts;
  parts.failed(name, error.display());
  const std::string why = batch_stopped_at(name);
  for (const auto& item : items)
    if (item.name != name) parts.not_sent(item.name, why);
  return error.with_write_parts(parts.take());
}

}  // namespace korvidane::core
