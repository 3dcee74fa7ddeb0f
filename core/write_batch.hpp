#pragma once
// Collects what became of each item of a write batch that failed, for the
// error that reports it (IoError::with_write_parts): a driver notes every item
// as written, failed with its own reason, failed together with the others of
// one request, or not sent.

#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"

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

}  // namespace korvidane::core
