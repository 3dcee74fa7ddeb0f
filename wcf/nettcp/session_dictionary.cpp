/*
 * Stores each distinct string once, in arrival order, so an index keeps its meaning; a set finds
 * repeats and a running byte total enforces the cap.
 */
#include "wcf/nettcp/session_dictionary.hpp"

namespace korvidane::wcf {

bool SessionDictionary::add(std::string text) {
  if (known_.contains(text)) return true;
  if (strings_.size() >= kMaxStrings || bytes_ + text.size() > kMaxBytes) return false;
  bytes_ += text.size();
  known_.insert(text);
  strings_.push_back(std::move(text));
  return true;
}

std::optional<std::string_view> SessionDictionary::at(std::size_t index) const {
  if (index >= strings_.size()) return std::nullopt;
  // The view borrows from strings_, so a later add can invalidate it.
  return strings_[index];
}

}  // namespace korvidane::wcf
